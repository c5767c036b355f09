#pragma once
// What the program sees of the window shell: the main thread, the registry of shared state,
// the runtime, and the page's commands as invocations that take exactly one answer.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/runtime.hpp"

namespace velmorant::shell {

using nlohmann::json;

// A command's success value: a JSON value, or JSON text the command has written itself (the
// snapshot, asked for every two seconds, is put together from parts kept ready as text).
class Value {
public:
    Value(json v) : v_(std::move(v)) {}  // NOLINT: implicit, as commands answer plain JSON
    static Value written(std::string text) { return Value(Text{std::move(text)}); }

    // The compact JSON text that the page receives.
    std::string dump() const;
    // The value as JSON.
    json get() const;

    friend bool operator==(const Value& a, const Value& b) { return a.dump() == b.dump(); }
    friend bool operator==(const Value& a, const json& b) { return a.get() == b; }

private:
    struct Text {
        std::string text;
    };
    explicit Value(Text t) : v_(std::move(t)) {}
    std::variant<json, Text> v_;
};

// A command's answer: a value, or the error text that the page's call fails with.
using Answer = tl::expected<Value, std::string>;

enum class RunEvent { Ready, ExitRequested, Exit };

class App {
public:
    virtual ~App() = default;

    virtual runtime::Runtime& runtime() = 0;
    // Runs `fn` on the main thread, after whatever the main thread is doing now.
    virtual void post(std::function<void()> fn) = 0;
    // The application's resource folder, or the shell's error text.
    virtual tl::expected<std::filesystem::path, std::string> resource_dir() const = 0;

    // Registers the one shared value of type T.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(registry_m_);
        registry_[typeid(T)] = std::move(value);
    }
    // The registered value of type T, or null when none is registered.
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(registry_m_);
        const auto it = registry_.find(typeid(T));
        return it == registry_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex registry_m_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> registry_;
};

// The answer slot of one call. Copies share the slot; the first answer wins and later ones are
// dropped. The shell hands the answer to the page on the main thread.
class Reply {
public:
    explicit Reply(std::function<void(Answer)> deliver)
        : s_(std::make_shared<Slot>(std::move(deliver))) {}

    void operator()(Answer a) const {
        if (!s_->answered.exchange(true)) s_->deliver(std::move(a));
    }

private:
    struct Slot {
        explicit Slot(std::function<void(Answer)> d) : deliver(std::move(d)) {}
        std::function<void(Answer)> deliver;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<Slot> s_;
};

// One call of a command by the page.
struct Invocation {
    std::string cmd;
    json args;  // always an object
    Reply reply;
    App& app;
};

// Returns true when it took the call (and will answer it); false leaves it to the shell,
// which fails it as not found.
using InvokeHandler = std::function<bool(Invocation&)>;
using SetupHook = std::function<void(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// The shell's text for a command that no handler took.
std::string command_not_found(const std::string& cmd);

// The shell's text for a command whose shared state is not registered.
std::string state_not_managed(const std::string& cmd);

// Argument extraction with the shell's error text:
// "invalid args `KEY` for command `CMD`: <what was wrong>".
tl::expected<std::int64_t, std::string> arg_i64(const Invocation& inv, const char* key);
tl::expected<std::string, std::string> arg_string(const Invocation& inv, const char* key);

}  // namespace velmorant::shell
