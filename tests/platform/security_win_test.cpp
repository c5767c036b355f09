// The descriptor that the elevated program gives what it makes in the user's folders.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/security_win.hpp"
#include "support/access_win.hpp"

namespace velmorant::platform::win {
namespace {

TEST(AdminWriteSecurity, OnlyTheSystemAndTheAdministratorsMayChange) {
    for (const auto owner : {AdminWriteSecurity::Owner::Default, AdminWriteSecurity::Owner::Administrators}) {
        SCOPED_TRACE(owner == AdminWriteSecurity::Owner::Default ? "default owner" : "owned by the Administrators");
        auto security = AdminWriteSecurity::make(owner);
        ASSERT_TRUE(security) << security.error();
        SECURITY_ATTRIBUTES* sa = security->attributes();
        EXPECT_FALSE(sa->bInheritHandle);
        EXPECT_EQ(testing::allowed_by(sa->lpSecurityDescriptor), testing::elevated_only_entries());

        // Nothing comes from the folder around it, and every entry goes on to what is made inside.
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(sa->lpSecurityDescriptor, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) && present && dacl);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &ace));
            EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                      OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
                << "entry " << i;
        }

        // The owner is named only when asked for; else the system puts in the one of its choice.
        PSID sid = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorOwner(sa->lpSecurityDescriptor, &sid, &defaulted));
        if (owner == AdminWriteSecurity::Owner::Administrators) {
            EXPECT_TRUE(sid != nullptr && IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
        } else {
            EXPECT_EQ(sid, nullptr);
        }
    }
}

}  // namespace
}  // namespace velmorant::platform::win
