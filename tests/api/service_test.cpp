// The client over real TLS against the fake service.
#include <gtest/gtest.h>

#include "fixtures/fake_service.hpp"

namespace velmorant::api {
namespace {

using testing::Answer;
using testing::FakeService;

TEST(ServiceTest, GetReachesTheService) {
    FakeService svc;
    svc.on("GET", "/api/v1/me", Answer::json(200, R"({"balance_rub":5})"));
    const auto client = testing::fake_api_client(svc);
    const auto me = api_me(client, "tok");
    ASSERT_TRUE(me.has_value()) << me.error().message;
    EXPECT_EQ(*me, json({{"balance_rub", 5}}));
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "app tok");
    for (const auto& [k, v] : reqs[0].headers) std::cerr << k << ": " << v << "\n";
}

}  // namespace
}  // namespace velmorant::api
