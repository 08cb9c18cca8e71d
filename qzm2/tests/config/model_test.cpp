// The status word of an instance: active states, mode names, flags.
#include <gtest/gtest.h>

#include <string>

#include "model.h"

namespace {

TEST(model_service_status, ActiveAndScriptStates)
{
    struct state_case {
        service_state state;
        bool active, scripts;
    };
    const state_case cases[] = {
        {unknown, false, false},      {stopped, false, false},      {starting, true, true},
        {running, true, false},       {stopping, true, true},       {halting, true, true},
        {halted, false, false},       {panicking, true, true},      {panicked, true, false},
        {broken_unsafe, true, false}, {broken_safe, false, false},  {aborting, true, true},
        {lost, false, false},         {bouncing, true, true},       {broken_site_safe, false, false},
    };
    service_status status{};
    status.init(7);
    for (const state_case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        status.s_state = c.state;
        EXPECT_EQ(status.is_active(), c.active);
        EXPECT_EQ(status.is_running_scripts(), c.scripts);
    }
    EXPECT_EQ(status.inumber(), 7u);
}

TEST(model_service_status, ModeNames)
{
    struct mode_case {
        unsigned priority;
        bool unblocked, controlunblocked;
        const char *name;
        bool enabled;
    };
    const mode_case cases[] = {
        {0, true, true, "manual/unblocked", false},
        {0, false, true, "manual/blocked", false},
        {1, true, false, "automatic/control-blocked", false},
        {1, false, false, "automatic/control-blocked", false},
        {1, true, true, "automatic/unblocked", true},
        {2, false, true, "quickstart/blocked", false},
        {2, true, true, "quickstart/unblocked", true},
        {5, true, true, "automatic/unblocked", true},
    };
    for (const mode_case &c : cases) {
        service_status status{};
        status.init(0);
        status.s_priority = c.priority;
        status.s_unblocked = c.unblocked;
        status.s_controlunblocked = c.controlunblocked;
        EXPECT_STREQ(status.service_mode_name(), c.name);
        EXPECT_EQ(status.enabled(), c.enabled) << c.name;
    }
}

TEST(model_service_status, WordLayoutMatchesTheWire)
{
    service_status status{};
    status.init(0x1234);
    status.s_priority = 2;
    status.s_state = running;
    status.s_unblocked = 1;
    status.s_controlunblocked = 0;
    uint32_t word;
    memcpy(&word, &status, sizeof word);
    EXPECT_EQ(word, 0x1234u | (2u << 16) | (3u << 20) | (1u << 24));
}

TEST(model_save_string, GrowsAndClears)
{
    save_string holder;
    EXPECT_STREQ(holder.set("short"), "short");
    std::string longer(300, 'x');
    EXPECT_EQ(std::string(holder.set(longer.c_str())), longer);
    EXPECT_GE(holder.string_buffer_size, 301u);
    EXPECT_EQ(holder.set(nullptr), nullptr);
    EXPECT_EQ(holder.get(), nullptr);
}

TEST(model_script_request_names, Table)
{
    EXPECT_STREQ(script_request_name(bounce_script), "stop(bounce)");
    EXPECT_STREQ(script_request_name(null_script), "(no script)");
    EXPECT_STREQ(script_request_name(9), "[Bad script_request, please report]");
}

}  // namespace
