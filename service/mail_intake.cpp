// A mail is kept as a fetch serves it at most, so that it costs no more than can ever be shown.
#include "mail_intake.h"

#include "mail/read_mail.h"

#include <openssl/sha.h>

#include <chrono>

namespace {
// What reading a message holds besides its bytes, in multiples of them: GMime's copy and tree,
// the served body, and its attachments' decoded bytes until the store has them (about 3x the
// message and 4x its attachments, by bench/read_mail and bench/intake_memory.py).
constexpr std::size_t reading_multiple = 3;
// How long a stop waits for the mails being read, after the time it gives sessions to be
// answered; a read past it is left to end alone.
constexpr std::chrono::milliseconds stop_patience { 300 };

std::int64_t seconds_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 128 bits of SHA-256 of the message as received: a sender's retry sends the same bytes.
std::string identity_of(const std::string &message)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string identity;
    for (std::size_t i = 0; i < 16; ++i) {
        identity += hex[digest[i] >> 4];
        identity += hex[digest[i] & 15];
    }
    return identity;
}

// What a mailbox's memory of an identity costs: on Redis, two hash fields (the identity by its
// mail's ordinal and back).
constexpr std::size_t identity_overhead = 96;

mail_intake::reader served_with(read_limits reading, reply_limits served)
{
    return [reading, served](const std::string &message, std::int64_t arrival) {
        return mail_intake::served_mail_of(message, reading, served, arrival);
    };
}
} // namespace

mail_intake::mail_intake(mail_store &store, read_limits reading, reply_limits served)
    : store(store), read(served_with(reading, served))
{
}

mail_intake::mail_intake(
    mail_store &store, read_limits reading, reply_limits served, event_loops &loops, reader read)
    : store(store), read(read ? std::move(read) : served_with(reading, served)), loops(&loops),
      readers(std::in_place, loops.all(), stop_patience)
{
}

void mail_intake::accepts(const std::string &address, std::function<void(recipient)> done)
{
    store.accepts(address, std::move(done));
}

std::size_t mail_intake::held_while_taken(std::size_t message_bytes) const
{
    return message_bytes * (1 + reading_multiple);
}

mail_ptr mail_intake::served_mail_of(const std::string &message, const read_limits &reading,
    const reply_limits &served, std::int64_t arrival)
{
    parsed_mail read = read_mail(message, reading, served);
    read.time = arrival;
    stored_mail kept = stored_form(read);
    kept.identity = identity_of(message);
    kept.bytes += 2 * kept.identity.size() + identity_overhead;
    return std::make_shared<const stored_mail>(std::move(kept));
}

void mail_intake::deliver(const std::vector<std::string> &recipients, std::string message,
    std::function<void(delivery)> done)
{
    const std::int64_t arrival = seconds_now();
    boost::asio::io_context *home = loops ? loops->here() : nullptr;
    if (!home) {
        mail_ptr mail = read(message, arrival);
        message = std::string(); // the raw bytes go before the store is asked
        return keep(recipients, std::move(mail), std::move(done));
    }
    // The reader holds the message's bytes alone; what answers it stays with the loop.
    readers->run<mail_ptr>(
        *home,
        [read = read, arrival, message = std::move(message)]() mutable {
            const std::string bytes = std::move(message); // gone with the reading, not the job
            return read(bytes, arrival);
        },
        [this, recipients, done = std::move(done)](std::optional<mail_ptr> mail) mutable {
            if (!mail) { // it threw: the sender tries again later, as after a store that failed
                delivery unread;
                unread.unavailable = recipients.size();
                return done(unread);
            }
            keep(recipients, std::move(*mail), std::move(done));
        });
}

void mail_intake::keep(
    const std::vector<std::string> &recipients, mail_ptr mail, std::function<void(delivery)> done)
{
    store.deliver(recipients, std::move(mail), std::move(done));
}
