// A mail is kept as a fetch serves it at most, so that it costs no more than can ever be shown.
#include "mail_intake.h"

#include "mail/read_mail.h"

#include <chrono>

namespace {
// A message this small is read on its loop: its reading costs less than the two thread switches
// of a worker's, and at most a few milliseconds whatever its bytes.
constexpr std::size_t read_on_loop_bytes = 32 << 10;

std::int64_t seconds_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

void mail_intake::accepts(const std::string &address, std::function<void(recipient)> done)
{
    store.accepts(address, std::move(done));
}

mail_ptr mail_intake::served_mail_of(
    const std::string &message, const reply_limits &limits, std::int64_t arrival)
{
    stored_mail read = read_mail(message, limits);
    read.time = arrival;
    return std::make_shared<const served_mail>(serve(read));
}

void mail_intake::deliver(const std::vector<std::string> &recipients, std::string message,
    std::function<void(delivery)> done)
{
    const std::int64_t arrival = seconds_now();
    boost::asio::io_context *home = loops ? loops->here() : nullptr;
    if (!home || message.size() <= read_on_loop_bytes) {
        mail_ptr mail = served_mail_of(message, served, arrival);
        message = std::string(); // the raw bytes go before the store is asked
        return keep(recipients, std::move(mail), std::move(done));
    }
    // The job uses nothing of this object's but on its loop: it may end after a stop ended this.
    readers->run(*home,
        [this, limits = served, arrival, recipients, message = std::move(message),
            done = std::move(done)]() mutable {
            mail_ptr mail = served_mail_of(message, limits, arrival);
            message = std::string();
            return [this, recipients = std::move(recipients), mail = std::move(mail),
                       done = std::move(done)]() mutable {
                keep(recipients, std::move(mail), std::move(done));
            };
        });
}

void mail_intake::keep(
    const std::vector<std::string> &recipients, mail_ptr mail, std::function<void(delivery)> done)
{
    store.deliver(recipients, std::move(mail), std::move(done));
}
