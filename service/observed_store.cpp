// The time runs from the call to its answer, on whichever thread the store answers.
#include "observed_store.h"

#include "base/metrics.h"

#include <chrono>

namespace {
using clock_type = std::chrono::steady_clock;

void observe(metrics::store_call call, bool answered, clock_type::time_point asked)
{
    metrics::observe(
        call, answered, std::chrono::duration<double>(clock_type::now() - asked).count());
}
} // namespace

observed_store::observed_store(std::unique_ptr<mail_store> s)
    : mail_store(s->domain()), inner(std::move(s))
{
}

void observed_store::claim(const std::string &session, const std::string &name,
    const client_info &client, std::function<void(claim_result, const std::string &)> done)
{
    inner->claim(session, name, client,
        [asked = clock_type::now(), done = std::move(done)](claim_result c, const std::string &a) {
            observe(metrics::store_call::claim, c != claim_result::unavailable, asked);
            done(c, a);
        });
}

void observed_store::fetch(const std::string &session, const std::string &address,
    std::function<void(read, std::vector<mail_ptr>)> done)
{
    inner->fetch(session, address,
        [asked = clock_type::now(), done = std::move(done)](read r, std::vector<mail_ptr> mails) {
            observe(metrics::store_call::fetch, r != read::unavailable, asked);
            done(r, std::move(mails));
        });
}

void observed_store::accepts(const std::string &address, std::function<void(recipient)> done)
{
    inner->accepts(address, [asked = clock_type::now(), done = std::move(done)](recipient r) {
        observe(metrics::store_call::accepts, r != recipient::unavailable, asked);
        done(r);
    });
}

void observed_store::deliver(
    const std::vector<std::string> &recipients, mail_ptr mail, std::function<void(delivery)> done)
{
    inner->deliver(recipients, std::move(mail),
        [asked = clock_type::now(), done = std::move(done)](delivery d) {
            observe(metrics::store_call::deliver, d.unavailable == 0, asked);
            done(d);
        });
}

void observed_store::attachment(
    const std::string &token, std::function<void(file, kept_attachment)> done)
{
    inner->attachment(
        token, [asked = clock_type::now(), done = std::move(done)](file f, kept_attachment a) {
            observe(metrics::store_call::attachment, f != file::unavailable, asked);
            done(f, std::move(a));
        });
}
