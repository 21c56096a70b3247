// The mailbox worker's run: apply, then count down ten ticks and fetch, until a failure or stop().
#include "get_email.h"

#include "protocol/api_protocol.h"
#include "request_form.h"
#include "service_client.h"
#include "trace.h"

namespace {
// Thrown out of a wait when the worker is stopped; the run then ends without a word.
struct stopped
{
};
} // namespace

get_email::get_email(service_settings settings, std::vector<std::string> headers,
    std::chrono::milliseconds tick, std::shared_ptr<cookie_jar> jar)
    : client(
        std::make_unique<service_client>(std::move(settings), std::move(headers), std::move(jar))),
      tick(tick)
{
    qRegisterMetaType<MailItem>();
}

get_email::~get_email()
{
    stop();
}

void get_email::start_run(const QString &name)
{
    if (in_run || stopping())
        return;
    wait(); // the last run has reported its end; let its thread finish
    user_name = name.toStdString();
    in_run = true;
    start();
}

void get_email::stop()
{
    {
        const std::lock_guard<std::mutex> hold(mutex);
        abort = true;
    }
    woken.notify_all();
    client->interrupt();
    wait();
}

bool get_email::stopping()
{
    const std::lock_guard<std::mutex> hold(mutex);
    return abort;
}

void get_email::pause()
{
    std::unique_lock<std::mutex> hold(mutex);
    if (woken.wait_for(hold, tick, [this] { return abort; }))
        throw stopped {};
}

void get_email::run()
{
    emit run_started();
    try {
        claim();
        for (;;) {
            count_down();
            fetch();
        }
    } catch (const stopped &) {
    } catch (const std::exception &e) {
        in_run = false;
        if (stopping())
            return; // the interrupted request of a closing program is no failure
        trace(e.what());
        emit run_failed(QString::fromUtf8(e.what()));
    }
}

void get_email::claim()
{
    const nlohmann::json form
        = { { api::name_field, user_name }, { api::site_field, client->site() } };
    trace(form.dump());
    const nlohmann::json reply = client->apply(user_name);
    const auto data = reply.find("data");
    if (message_of(reply) != api::applied) {
        trace(reply.dump());
        throw mailbox_error("apply refused: " + reply.value("msg", nlohmann::json()).dump());
    }
    if (data == reply.end() || !data->is_string())
        throw mailbox_error("apply reply carries no address: " + reply.dump());
    trace("申请成功!");
    email = data->get<std::string>();
    trace("你的邮箱号码:" + email);
    emit address_ready(QString::fromStdString(email));
    count = 10;
}

void get_email::count_down()
{
    while (count > 0) {
        emit countdown_changed(count);
        --count;
        pause();
    }
}

void get_email::fetch()
{
    const nlohmann::json reply = client->fetch(email);
    trace(reply.dump());
    const std::string msg = message_of(reply);
    const QString address = QString::fromStdString(email);
    if (msg == api::no_mail) {
        trace("服务器还未收到邮件！");
        emit no_mail_yet(address);
    } else if (msg == api::fetched) {
        trace("获取邮件成功");
        emit mails_begun(address);
        const auto data = reply.find("data");
        if (data == reply.end() || !data->is_array())
            throw mailbox_error(
                "fetch reply has no mail list: " + reply.value("data", nlohmann::json()).dump());
        for (auto mail = data->crbegin(); mail != data->crend(); ++mail)
            emit mail_ready(to_mail_item(*mail));
    }
    count = 10;
}
