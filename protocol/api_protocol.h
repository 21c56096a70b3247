// The two requests as both sides speak them: the paths, the form fields, the session cookie, the
// attachments' path and the message texts that the program acts on. The service's other texts
// are shown as they come.
#pragma once

namespace api {
inline constexpr char apply_path[] = "/api/email_apply";
inline constexpr char fetch_path[] = "/api/email_get";
inline constexpr char name_field[] = "email_name"; // apply: the user name asked for
inline constexpr char site_field[] = "site"; // apply: "@" and the mail domain
inline constexpr char address_field[] = "email"; // fetch: the address claimed
inline constexpr char session_cookie[] = "lapse_session";
// A kept attachment: the path, then its token of 64 hex digits and, after a slash, its name.
inline constexpr char attachment_path[] = "/attachment/";

inline constexpr char applied[] = "申请成功";
inline constexpr char no_mail[] = "服务器还未收到邮件";
inline constexpr char fetched[] = "获取邮件成功";
} // namespace api
