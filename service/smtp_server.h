// The SMTP listener: one thread per conversation, a bounded number at once, each with an idle
// limit.
#pragma once

#include "smtp_session.h"

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class smtp_server
{
public:
    smtp_server(mail_store &store, smtp_limits limits = {},
        std::chrono::milliseconds idle = std::chrono::seconds(60), std::size_t max_sessions = 64);
    ~smtp_server();

    // Binds host:port (port 0: any free one); throws std::runtime_error with the cause.
    int bind(const std::string &host, int port);
    // Accepts conversations until stop().
    void serve();
    // From any thread: shuts the listener and every conversation, and waits for them to end.
    void stop();

private:
    struct conversation
    {
        std::thread thread;
        bool done = false; // under lock
    };
    void converse(int socket, conversation &self);
    void talk(int socket); // the conversation itself
    void reap(); // joins the conversations that have ended; under lock

    mail_store &store;
    const smtp_limits limits;
    const std::chrono::milliseconds idle;
    const std::size_t max_sessions;
    int listener = -1;
    std::atomic<bool> stopping { false };
    std::mutex lock;
    std::set<int> open;
    std::list<conversation> conversations;
};
