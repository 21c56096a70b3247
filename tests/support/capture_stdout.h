// Captures what the process writes to standard output (the trace) while an object of this lives.
#pragma once

#include <QStringList>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

class capture_stdout
{
public:
    capture_stdout()
    {
        file.open();
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        dup2(file.handle(), STDOUT_FILENO);
    }
    ~capture_stdout() { restore(); }

    // The lines written so far, without the messages that QtTest itself writes there.
    QStringList lines()
    {
        std::fflush(stdout);
        QFile reader(file.fileName());
        reader.open(QIODevice::ReadOnly);
        QStringList all
            = QString::fromUtf8(reader.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        all.erase(std::remove_if(all.begin(), all.end(),
                      [](const QString &line) {
                          return line.startsWith(QLatin1String("QWARN  : "))
                              || line.startsWith(QLatin1String("QDEBUG : "));
                      }),
            all.end());
        return all;
    }

    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        saved = -1;
    }

private:
    QTemporaryFile file;
    int saved = -1;
};
