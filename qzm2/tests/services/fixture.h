// A small hand-built cluster for the services tests: up to three machines
// (the first local), one service with an instance on each in SERVER order,
// a fake clock, a recorder in front of the real script runner (whose fork
// stands in for a child without making one), and the event lines the code
// sends, read back from a pipe.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "daemon_log.h"
#include "model.h"
#include "service_state.h"
#include "scripts.h"
#include "shared_segment.h"
#include "peer_states.h"
#include "daemon_seams.h"
#include "children.h"

struct script_call {
    std::string machine;
    script_request action;
    int attempt;
};

class ServicesFixture : public ::testing::Test {
protected:
    static inline std::vector<script_call> calls;

    // Records the run, then runs the daemon's own runner: what the
    // instance becomes is the code's doing, not the test's.
    static void record_run(st_instance *instance, script_request action, int attempt)
    {
        calls.push_back({instance->machine->name, action, attempt});
        run_scripts(instance, action, attempt);
    }

    // A fork that makes no process: the parent side gets a pid no process
    // can have (above any pid_max), so the record stays live.
    static pid_t fake_fork()
    {
        static pid_t next = 1 << 30;
        return next++;
    }

    // Frees the script records the runs left behind.
    static void drop_live_kids()
    {
        while (live_kids != nullptr) {
            service_kid *kid = live_kids;
            live_kids = kid->next;
            delete kid;
        }
        quickdeath_kid.next = nullptr;
    }

    void SetUp() override
    {
        calls.clear();
        service_script_runner = record_run;
        script_fork = fake_fork;
        drop_live_kids();
        bad_heartbeats = bad_heartbeats_t();
        active_script_count = 0;
        instance_save_hook = nullptr;
        config.poll_time = 2;
        config.heartbeat_timeout = 11;
        config.max_script_tries = 10;
        config.sequence_num = 0;
        config.requires_used = false;
        config.running_on_vcenter = false;
        config.shared_config_update_key = nullptr;
        config.local_monitor_expression_variables.clear();
        config.tagged_interface_list = nullptr;
        // Far apart, so a test sees a countdown read on the wrong clock.
        time_now = 1000000;
        mono_now = 5000;
        static const char *names[3] = {"alpha", "beta", "gamma"};
        service.name = "web";
        service.floatname = "10.0.0.100";
        for (int i = 0; i < 3; ++i) {
            machines[i].name = names[i];
            machines[i].mstate = up;
            instances[i].machine = &machines[i];
            instances[i].service = &service;
            instances[i].status.init(static_cast<unsigned>(i));
            instances[i].status.s_priority = mode_automatic;
            instances[i].status.s_state = stopped;
            instances[i].initimeout = 10;
            instances[i].runtimeout = 10;
            instances[i].ipdev = "eth0";
            machines[i].instances = {&instances[i]};
            config.instance[i] = &instances[i];
        }
        config.instance_count = 3;
        config.machine = &machines[0];
        config.machinename = "alpha";
        config.hostname = "alpha";
        service.instances = {&instances[0], &instances[1]};
        service.local_instance = &instances[0];
        config.service[0] = &service;
        config.service_count = 1;
        if (pipe(event_fds) == 0) {
            fcntl(event_fds[0], F_SETFL, O_NONBLOCK);
            fcntl(event_fds[1], F_SETFL, O_NONBLOCK);
            config.event_pipe = event_fds[1];
        }
    }

    void TearDown() override
    {
        config.event_pipe = -1;
        close(event_fds[0]);
        close(event_fds[1]);
        config.machine = nullptr;
        config.service[0] = nullptr;
        config.service_count = 0;
        for (int i = 0; i < 3; ++i)
            config.instance[i] = nullptr;
        config.instance_count = 0;
        service_script_runner = run_scripts;
        script_fork = fork;
        drop_live_kids();
        active_script_count = 0;
    }

    // The event lines sent since the last call.
    std::vector<std::string> events()
    {
        std::vector<std::string> lines;
        char buffer[65536];
        ssize_t n = read(event_fds[0], buffer, sizeof buffer);
        std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
        size_t start = 0, newline;
        while ((newline = text.find('\n', start)) != std::string::npos) {
            lines.push_back(text.substr(start, newline - start));
            start = newline + 1;
        }
        return lines;
    }

    // The user messages logged since the last call.
    std::vector<std::string> messages_logged()
    {
        std::vector<std::string> out;
        unsigned long first = messages.first_message_number();
        for (unsigned long n = std::max(first, next_message); n < first + messages.size(); ++n)
            if (user_message *m = messages.get_message(n))
                out.push_back(std::string(m->text).substr(0, strlen(m->text) - (strlen(m->text) && m->text[strlen(m->text) - 1] == '\n')));
        next_message = first + messages.size();
        return out;
    }

    // One poll: the clocks move on by POLL_TIME and the sequence number by one.
    void poll()
    {
        ++config.sequence_num;
        time_now += config.poll_time;
        mono_now += config.poll_time;
        check_services_pass();
    }

    st_instance &local() { return instances[0]; }

    st_machine machines[3];
    st_service service;
    st_instance instances[3];
    int event_fds[2] = {-1, -1};
    unsigned long next_message = 0;
};
