// Where an SMTP conversation hands its recipients and messages on. What becomes of a message
// (read, put in its served form, stored) is wired behind this interface, not in SMTP.
#pragma once

#include "base/delivery.h"

#include <functional>
#include <string>
#include <vector>

class intake
{
public:
    virtual ~intake() = default;

    // The domain that mail is taken for, in lower case.
    virtual const std::string &domain() const = 0;

    using recipient = recipient_state;
    // Whether mail for this address is taken; answers at once or later on another thread.
    virtual void accepts(const std::string &address, std::function<void(recipient)> done) = 0;

    // What taking a message of this many bytes holds in memory until its delivery is answered:
    // its bytes, and whatever turning them into a stored mail takes.
    virtual std::size_t held_while_taken(std::size_t message_bytes) const { return message_bytes; }

    using delivery = delivery_report;
    // Takes one whole message, as received after DATA, for each recipient.
    virtual void deliver(const std::vector<std::string> &recipients, std::string message,
        std::function<void(delivery)> done)
        = 0;
};
