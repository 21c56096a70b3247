// What the suites ask a running service: its two API calls with a session's cookie, mail over
// SMTP, and its status listener.
#pragma once

#include "support/https_peer.h"
#include "support/loopback.h"
#include "support/running_service.h"
#include "support/smtp_client.h"

#include <nlohmann/json.hpp>

#include <QProcess>
#include <QString>

#include <string>

#include <unistd.h>

// One API call with the session's cookie, which the first answer sets.
inline nlohmann::json api(
    running_service &s, const std::string &path, const std::string &body, std::string &cookie)
{
    httplib::SSLClient raw("127.0.0.1", s.service.api_port());
    raw.set_ca_cert_path(cert_path("ca.pem").c_str());
    raw.enable_server_certificate_verification(true);
    httplib::Headers headers;
    if (!cookie.empty())
        headers.emplace("Cookie", cookie);
    const auto got = raw.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded");
    if (!got)
        return nlohmann::json();
    if (got->has_header("Set-Cookie")) {
        const std::string set = got->get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
    }
    return nlohmann::json::parse(got->body, nullptr, false);
}

inline QString msg(const nlohmann::json &reply)
{
    return reply.is_object() ? QString::fromStdString(reply.value("msg", "")) : QString();
}

inline int send_with_curl(int port, const QString &recipient)
{
    return QProcess::execute("curl",
        { "-s", QString("smtp://127.0.0.1:%1").arg(port), "--mail-from", "sender@example.com",
            "--mail-rcpt", recipient, "--upload-file",
            QStringLiteral(LAPSEMAIL_SAMPLES "/welcome.eml") });
}

// Sends on a connection from smtp_connect, then reads one whole reply.
inline std::string smtp_exchange(int fd, const std::string &send)
{
    return smtp_client::borrowing(fd).exchange(send);
}

inline int smtp_connect(int port)
{
    return connect_loopback(port, 10);
}

// One mail over SMTP: the code of the reply that ended it, 250 when it was stored; 0 when the
// service could not be reached.
inline int send_mail(int port, const std::string &to, const std::string &subject)
{
    return send_over_smtp(port, to, "Subject: " + subject + "\r\n\r\nbody\r\n", "a@example.com");
}

// GET of the status listener's `path`, the reply as it came.
inline QString status_get(running_service &s, const std::string &path)
{
    return QString::fromStdString(exchange_to_close(connect_loopback(s.service.status_port(), 5),
        "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
}

inline const QString unavailable = QStringLiteral("服务暂时不可用，请稍后再试");
