// A fetch reply from the stored objects' sizes: no mail is parsed, escaped or dumped here but in a
// budget too small for one whole mail.
#include "http/fetch_reply.h"

#include "base/json_text.h"
#include "protocol/api_protocol.h"

#include <algorithm>
#include <optional>

namespace {
// The constant pieces point at static text and own nothing: a copy of one counts no reference,
// so that replies made on many loops write no line they share.
const std::string head_text = "{\"data\":[", comma_text = ",",
                  tail_text = std::string("],\"msg\":") + json_text(api::fetched) + "}";
std::shared_ptr<const std::string> unowned(const std::string &text)
{
    return { std::shared_ptr<const std::string>(), &text };
}
const auto head = unowned(head_text), comma = unowned(comma_text), tail = unowned(tail_text);

std::string older_note(std::size_t left_out)
{
    return "<p>（邮件总量过大，一次显示不下：较早的 " + std::to_string(left_out)
        + " 封邮件未显示）</p>";
}

// The object with the note before its body: the body is its first key, null when absent.
std::string with_older_note(const std::string &object, std::size_t left_out)
{
    const std::string note = json_text(older_note(left_out)); // quoted
    static const std::string key(body_key), text_body = key + "\"", null_body = key + "null";
    if (object.compare(0, text_body.size(), text_body) == 0)
        return text_body + note.substr(1, note.size() - 2) + object.substr(text_body.size());
    if (object.compare(0, null_body.size(), null_body) == 0)
        return key + note + object.substr(null_body.size());
    return object; // not a served object; never written so
}

// The mail with its body cut to `body_cap`, made afresh from its object.
std::string with_body_cut(const stored_mail &mail, const reply_limits &limits, std::size_t body_cap)
{
    const std::optional<parsed_mail> read = parsed_form(mail.json);
    if (!read)
        return mail.json;
    reply_limits cut = limits;
    cut.body_bytes = body_cap;
    return stored_form(served_form(*read, cut)).json;
}
} // namespace

std::size_t size_of(const reply_pieces &pieces)
{
    std::size_t size = 0;
    for (const auto &piece : pieces)
        size += piece->size();
    return size;
}

std::string joined(const reply_pieces &pieces)
{
    std::string text;
    text.reserve(size_of(pieces));
    for (const auto &piece : pieces)
        text += *piece;
    return text;
}

reply_pieces fetch_reply(std::vector<mail_ptr> mails, const reply_limits &limits)
{
    const auto stored = [&](std::size_t i) -> const std::string & { // the i-th newest
        return mails[mails.size() - 1 - i]->json;
    };
    const std::size_t envelope = head->size() + tail->size();
    std::size_t served = 0, used = envelope; // the newest `served`, with their commas
    while (served < mails.size()) {
        const std::size_t size = stored(served).size() + (served ? 1 : 0);
        if (used + size > limits.reply_bytes)
            break;
        used += size;
        ++served;
    }
    std::optional<std::string> newest; // the newest made for this reply: noted, or cut
    std::size_t body_cap = limits.body_bytes;
    while (served < mails.size()) {
        if (served == 0) { // the newest alone, its body cut to what the budget leaves
            newest = with_body_cut(*mails.back(), limits, body_cap);
            served = 1;
            used = envelope + newest->size();
        }
        const std::string &front = newest ? *newest : stored(0);
        std::string noted = with_older_note(front, mails.size() - served);
        const std::size_t size = used - front.size() + noted.size();
        if (size <= limits.reply_bytes) {
            newest = std::move(noted);
            used = size;
            break;
        }
        if (served > 1) {
            used -= stored(served - 1).size() + 1; // the oldest served goes
            --served;
            continue;
        }
        // A cap past the whole object cuts nothing, so the next one starts below it: each round
        // then cuts, and few rounds find the size that fits.
        body_cap = std::min(body_cap, front.size());
        newest.reset();
        served = 0;
        if (body_cap == 0)
            break; // limits too small for any mail
        body_cap -= std::min(body_cap, size - limits.reply_bytes);
    }
    // The stored objects are held through one count of this reply's own: a mail that replies on
    // many loops send gains no reference for each piece of each reply, only the store's copy.
    const auto kept = std::make_shared<const std::vector<mail_ptr>>(std::move(mails));
    reply_pieces reply { head };
    reply.reserve(2 * served + 1);
    for (std::size_t i = served; i-- > 0;) { // oldest first
        if (i == 0 && newest)
            reply.push_back(std::make_shared<const std::string>(std::move(*newest)));
        else // the stored object itself, shared with its mail
            reply.emplace_back(kept, &(*kept)[kept->size() - 1 - i]->json);
        if (i > 0)
            reply.push_back(comma);
    }
    reply.push_back(tail);
    return reply;
}
