// The service's attachment links: which link of a mail body names an attachment, and the name
// that the file is proposed under.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// The name proposed for a file when the attachment's own name leaves nothing.
inline constexpr char default_attachment_name[] = "附件";

// The attachment that a link of a served mail body names, as the absolute address to fetch it
// from: the link resolved against https://SERVICE_HOST/ (so "/attachment/TOKEN/NAME" and
// "https://SERVICE_HOST/attachment/TOKEN/NAME" alike), when its scheme is https, its host and port
// are SERVICE_HOST's (443 when it names none), it carries no user name or password, and its path,
// dot segments removed, starts with "/attachment/". Its fragment is dropped. Nothing for any other
// link, and for every link when `service_host` is empty.
std::optional<QUrl> attachment_link(const QUrl &link, const QString &service_host);

// A name that can only name a file in the folder it is saved to, and that shows as what it is:
// no path separators ('/', '\'), no control characters (C0, DEL, C1), no format characters (the
// bidirectional controls U+202A-U+202E and U+2066-U+2069, U+200B-U+200F, U+FEFF and every other
// of Unicode's category Cf), no line or paragraph separators and no lone surrogates; then no
// leading dots and no surrounding white space; at most 255 bytes of UTF-8, the end of a long name
// cut off before its extension. An empty result becomes default_attachment_name.
QString safe_file_name(const QString &name);

// The name an attachment's address proposes: its last path segment, percent-decoded as UTF-8,
// made safe by safe_file_name().
QString attachment_file_name(const QUrl &url);
