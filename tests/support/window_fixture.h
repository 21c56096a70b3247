// The window of start-up, its worker and display, against the HTTPS test peer.
#pragma once

#include "get_email.h"
#include "https_peer.h"
#include "mail_browser.h"
#include "request_form.h"
#include "service_settings.h"
#include "window.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <functional>

// A fresh window and worker for one test; the peer answers from its script.
struct window_fixture
{
    https_peer peer;
    int tens = 0; // countdown_changed(10) seen on the GUI thread: one per apply and per fetch
    int failures = 0; // run_failed seen on the GUI thread
    QList<int> counts; // every countdown_changed, as the GUI thread received it
    QStringList shown_counts; // the countdown field's text once each of them was handled
    QStringList descriptions; // every run_failed's description
    QList<QWidget *> alerts; // every window that the display asked the desktop to alert

    explicit window_fixture(std::vector<scripted_reply> applies,
        std::vector<scripted_reply> fetches = { reply_with(R"({"msg":"服务器还未收到邮件"})") },
        std::chrono::milliseconds tick = std::chrono::milliseconds(5),
        const std::string &cert = "server", std::function<void(service_settings &)> adjust = {})
        : peer(cert)
    {
        peer.script("/api/email_apply", std::move(applies));
        peer.script("/api/email_get", std::move(fetches));
        service_settings settings { peer.host(), "@lapse.test", read_text(cert_path("ca.pem")),
            {} };
        if (adjust)
            adjust(settings);
        build_window(settings, make_headers(peer.host()), tick,
            [this](QWidget *window) { alerts << window; });
        // Connected after the display's handler, so it runs after it for each notification.
        QObject::connect(thread, &get_email::countdown_changed, w, [this](int n) {
            tens += n == 10;
            counts << n;
            shown_counts << line_time->text();
        });
        QObject::connect(thread, &get_email::run_failed, w, [this](const QString &description) {
            ++failures;
            descriptions << description;
        });
        w->show();
    }
    ~window_fixture()
    {
        thread->stop();
        delete thread;
        delete w;
    }

    void click() { QTest::mouseClick(but, Qt::LeftButton); }
    // Waits until the GUI has handled `n` fetches, then until the display has rendered.
    bool handled_fetches(int n)
    {
        QElapsedTimer clock;
        clock.start();
        while (tens < n + 1 && clock.elapsed() < 10000)
            QTest::qWait(1);
        QTest::qWait(1);
        return tens >= n + 1;
    }
};
