// The status word of an instance: active states, mode names, flags.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model.h"

namespace {

TEST(model_service_status, ActiveAndScriptStates)
{
    struct state_case {
        service_state state;
        bool active, scripts;
    };
    // Each state that runs scripts is also active. Running, panicked and broken_unsafe are the
    // three that are active without a script under way, so neither answer can be derived from the
    // other.
    const state_case cases[] = {
        {unknown, false, false},      {stopped, false, false},      {starting, true, true},
        {running, true, false},       {stopping, true, true},       {halting, true, true},
        {halted, false, false},       {panicking, true, true},      {panicked, true, false},
        {broken_unsafe, true, false}, {broken_safe, false, false},  {aborting, true, true},
        {lost, false, false},         {bouncing, true, true},       {broken_site_safe, false, false},
    };
    // One status word is reused for all the states, so the check after the loop also shows that
    // writing s_state leaves the instance number 7 beside it untouched.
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
    // Priority 0 is manual, 2 is quickstart, and 1 and 5 both read as automatic. A cleared
    // controlunblocked decides the name for automatic services whatever s_unblocked says. A
    // service is enabled only with a non-zero priority and both flags set, so manual/unblocked is
    // still not enabled.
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
    // Each field gets a distinct value so that a shifted or swapped field changes the word. The
    // number occupies the low 16 bits, the priority starts at bit 16, the state at bit 20 and
    // s_unblocked is bit 24: together 0x01321234. Reordering or resizing the fields breaks this.
    service_status status{};
    status.init(0x1234);
    status.s_priority = 2;
    status.s_state = running;
    status.s_unblocked = 1;
    status.s_controlunblocked = 0;
    uint32_t word;
    // Copying the bytes reads the bit-fields as one number without accessing the object through a
    // pointer of another type.
    memcpy(&word, &status, sizeof word);
    EXPECT_EQ(word, 0x1234u | (2u << 16) | (3u << 20) | (1u << 24));
}

TEST(model_save_string, GrowsAndClears)
{
    save_string holder;
    EXPECT_STREQ(holder.set("short"), "short");
    std::string longer(300, 'x');
    EXPECT_EQ(std::string(holder.set(longer.c_str())), longer);
    // The 300 characters need a 301st byte for the terminator. The size is a lower bound, so the
    // buffer may grow by more than is needed.
    EXPECT_GE(holder.string_buffer_size, 301u);
    // Setting null clears the holder: get then returns null rather than the previous text or an
    // empty string.
    EXPECT_EQ(holder.set(nullptr), nullptr);
    EXPECT_EQ(holder.get(), nullptr);
}

TEST(model_script_request_names, Table)
{
    EXPECT_STREQ(script_request_name(bounce_script), "stop(bounce)");
    EXPECT_STREQ(script_request_name(null_script), "(no script)");
    // A number outside the known requests gives a fixed text instead of a null pointer, so the
    // result can go straight into a message.
    EXPECT_STREQ(script_request_name(9), "[Bad script_request, please report]");
}

}  // namespace

namespace {

// Two request children posting into one instance record at the same moment
// (threads here, processes in the daemon: the word is shared alike): of two
// different actions exactly one is posted, and posting the pending action
// again succeeds.
TEST(model_instance_request, PostingIsOneCompareAndSet)
{
    st_instance instance;
    const int rounds = 20000;
    // Starting at -1 holds both posters back until the main thread opens round 0.
    std::atomic<int> round{-1}, finished{0};
    std::vector<char> won[2] = {std::vector<char>(rounds), std::vector<char>(rounds)};
    const action_request wanted[2] = {stop_request, bounce_request};
    auto poster = [&](int k) {
        for (int r = 0; r < rounds; ++r) {
            // The wait spins without yielding, so both threads leave it as close together as
            // possible and their requests really compete.
            while (round.load(std::memory_order_acquire) != r) {
            }
            won[k][r] = instance.make_request(wanted[k]);
            // The increment publishes the result just stored in won; the main thread reads it only
            // after seeing a count of 2, so the vectors need no lock.
            finished.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::thread first(poster, 0), second(poster, 1);
    int both = 0, neither = 0;
    for (int r = 0; r < rounds; ++r) {
        // The request and the count are reset before the new round number is stored. Both posters
        // are waiting on that number, so neither can touch the instance during the reset, nor
        // start a round with an old request in it.
        instance.request = no_request;
        finished.store(0, std::memory_order_release);
        round.store(r, std::memory_order_release);
        while (finished.load(std::memory_order_acquire) != 2)
            std::this_thread::yield();
        // Two winners would mean one request overwrote the other; no winner would mean both were
        // refused though the slot was free. Each is counted over all the rounds and must end at 0.
        both += won[0][r] && won[1][r];
        neither += !won[0][r] && !won[1][r];
        const int pending = instance.request;
        // The pending action has to be the winner's own: a poster told that it succeeded must not
        // find the other action in place.
        EXPECT_TRUE(won[0][r] ? pending == stop_request : pending == bounce_request) << "round " << r;
    }
    first.join();
    second.join();
    EXPECT_EQ(both, 0);
    EXPECT_EQ(neither, 0);
    // Either thread may have won the last round, so the action to repeat is taken from what is
    // pending.
    EXPECT_TRUE(instance.make_request(instance.request == stop_request ? stop_request : bounce_request));
}

} // namespace
