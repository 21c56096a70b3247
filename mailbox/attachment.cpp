// Attachment links and safe file names: nothing here reads the network or the disk.
#include "attachment.h"

#include "protocol/api_protocol.h"

#include <QChar>

namespace {
// The most bytes of UTF-8 that a file name takes on the common file systems.
constexpr int name_bytes = 255;
// A longer tail after the last dot is no extension worth keeping when a name is cut.
constexpr int extension_length = 16;

bool unsafe(char32_t c)
{
    if (c == '/' || c == '\\')
        return true;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true;
    // Bidirectional controls and invisible characters, named here although Unicode puts them in
    // Cf, which goes below, so that they go whatever Qt's tables say.
    if ((c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)
        || c == 0xfeff)
        return true;
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return true; // a lone surrogate
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Leading dots and white space, and trailing white space, removed.
QString trimmed_name(const QString &name)
{
    int from = 0;
    while (from < name.size() && (name[from] == QLatin1Char('.') || name[from].isSpace()))
        ++from;
    return name.mid(from).trimmed();
}

// The longest start of `text` whose UTF-8 is at most `bytes` long, cut between code points.
QString utf8_prefix(const QString &text, int bytes)
{
    int used = 0;
    int end = 0;
    while (end < text.size()) {
        const bool pair = text[end].isHighSurrogate() && end + 1 < text.size()
            && text[end + 1].isLowSurrogate();
        const char32_t c
            = pair ? QChar::surrogateToUcs4(text[end], text[end + 1]) : text[end].unicode();
        const int size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (used + size > bytes)
            break;
        used += size;
        end += pair ? 2 : 1;
    }
    return text.left(end);
}

// At most name_bytes of UTF-8, keeping a short extension.
QString bounded_name(const QString &name)
{
    if (name.toUtf8().size() <= name_bytes)
        return name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension
        = dot > 0 && name.size() - dot <= extension_length ? name.mid(dot) : QString();
    const QString stem = extension.isEmpty() ? name : name.left(dot);
    return utf8_prefix(stem, name_bytes - extension.toUtf8().size()).trimmed() + extension;
}
} // namespace

std::optional<QUrl> attachment_link(const QUrl &link, const QString &service_host)
{
    if (service_host.isEmpty() || !link.isValid())
        return std::nullopt;
    const QUrl base(QStringLiteral("https://") + service_host + QLatin1Char('/'), QUrl::StrictMode);
    if (!base.isValid() || base.host().isEmpty())
        return std::nullopt;
    // resolved() removes the dot segments, those of an absolute link too; %2E is a dot to it.
    const QUrl target
        = base.resolved(link).adjusted(QUrl::NormalizePathSegments | QUrl::RemoveFragment);
    if (!target.isValid() || target.scheme() != QLatin1String("https")
        || !target.userInfo().isEmpty() || target.host() != base.host()
        || target.port(443) != base.port(443))
        return std::nullopt;
    if (!target.path(QUrl::FullyEncoded).startsWith(QLatin1String(api::attachment_path)))
        return std::nullopt;
    return target;
}

QString safe_file_name(const QString &name)
{
    QString kept;
    for (int i = 0; i < name.size(); ++i) {
        const bool pair
            = name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate();
        // A lone surrogate is a code point of its own here, and goes.
        const char32_t c = pair ? QChar::surrogateToUcs4(name[i], name[i + 1]) : name[i].unicode();
        if (!unsafe(c))
            kept += name.mid(i, pair ? 2 : 1);
        i += pair ? 1 : 0;
    }
    QString safe = trimmed_name(kept);
    safe = trimmed_name(bounded_name(safe));
    return safe.isEmpty() ? QString::fromUtf8(default_attachment_name) : safe;
}

QString attachment_file_name(const QUrl &url)
{
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    const QByteArray name = QByteArray::fromPercentEncoding(path.mid(path.lastIndexOf('/') + 1));
    // With its length: the QByteArray overload would end the name at an encoded NUL.
    return safe_file_name(QString::fromUtf8(name.constData(), name.size()));
}
