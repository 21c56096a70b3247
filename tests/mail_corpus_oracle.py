#!/usr/bin/env python3
"""Compares what the service served for each corpus message with Python's email package.

Usage: mail_corpus_oracle.py SERVED.json
SERVED.json is a list of {"file": path, "served": {subject, body, from, to}} as the service's API
gave them. Python's `email` (policy.default) reads each file on its own and is the independent
oracle on subject, sender, recipient and the body's visible text. Prints the agreement figure and
each disagreement with the reason we think ours is right, then one line of JSON for the test:
{"messages", "agreeing", "lost", "unexplained"}.
"""

import email
import email.policy
import email.utils
import html
import html.parser
import json
import os
import re
import sys
import unicodedata

FIELDS = ("subject", "from", "to", "body")

# Disagreements looked at one by one: file name and field -> why ours is right.
LAST_ALTERNATIVE = ("both alternatives are text/plain: ours shows the last, which RFC 2046 "
                    "makes the sender's preferred one; Python's get_body takes the first")
EXPLAINED = {
    "mime-alternative.raw:body": LAST_ALTERNATIVE,
    "bad-header-start.raw:body": LAST_ALTERNATIVE,
    "empty-header.raw:body": LAST_ALTERNATIVE,
    "missing-content-type2.raw:body": LAST_ALTERNATIVE,
    "bad-header-start.raw:from": "the first header line begins with a space; Python drops that "
                                 "line as a defect, ours reads the field",
    "non-mime-missing-charset.raw:body": "the HTML names windows-1250 in its <meta> and no MIME "
                                         "charset; ours reads it so, as browsers do; Python "
                                         "ignores the <meta>",
    "chardet-fail.raw:body": "a GIF image labelled text/plain: no reading makes text of it; "
                             "Python shows its bytes as U+FFFD, ours as windows-1252 with "
                             "U+FFFD for what fits nothing",
    "chardet-success-big-5.raw:body": "Big5 text under a us-ascii label: the design's fallbacks "
                                      "(UTF-8, GB18030, windows-1252) have no Big5, so ours reads "
                                      "it as GB18030, as unreadable as Python's U+FFFD",
    "qp-utf8-header-recursed.raw:from": "an encoded word whose text is itself an encoded word; "
                                        "Python raises, ours decodes the outer word and keeps "
                                        "the inner text",
}


class VisibleText(html.parser.HTMLParser):
    """The text an HTML body shows: no tags, scripts, styles or head; blocks as line breaks."""

    HIDDEN = {"script", "style", "head", "title"}
    BREAKS = {"br", "p", "div", "tr", "li", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "table"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts, self.hidden = [], 0

    def handle_starttag(self, tag, attrs):
        if tag in self.HIDDEN:
            self.hidden += 1
        if tag in self.BREAKS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in self.HIDDEN and self.hidden:
            self.hidden -= 1

    def handle_data(self, data):
        if not self.hidden:
            self.parts.append(data)


def visible(markup):
    reader = VisibleText()
    reader.feed(markup)
    reader.close()
    return "".join(reader.parts)


def normal(text):
    """Text compared as a reader sees it: NFC, no-break spaces as spaces, any white space as one."""
    if text is None:
        return ""
    text = unicodedata.normalize("NFC", text).replace("\u00a0", " ").replace("\ufeff", "")
    return re.sub(r"\s+", " ", text).strip()


OUR_LINES = re.compile(r"^(附件：.*|（转发的邮件：.*）)$", re.M)


def our_body_text(body):
    """Our body's visible text without the lines we add: attachment names and forwarding notes."""
    if body is None:
        return ""
    return normal(OUR_LINES.sub("", visible(body)))


def python_fields(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    fields = {}
    for name in ("subject", "from", "to"):
        try:
            value = msg[name]
            fields[name] = None if value is None else str(value)
        except Exception as error:  # a header Python cannot read at all
            fields[name] = "<python raised %s>" % type(error).__name__
    fields["body_kind"] = "none"
    try:
        part = msg.get_body(preferencelist=("html", "plain"))
        if part is not None:
            content = part.get_content()
            kind = part.get_content_subtype()
            fields["body_kind"] = kind
            fields["body"] = normal(visible(content) if kind == "html" else content)
        else:
            fields["body"] = ""
    except Exception as error:
        fields["body"] = "<python raised %s>" % type(error).__name__
        fields["body_kind"] = "error"
    return fields


def addresses(text):
    pairs = email.utils.getaddresses([text or ""])
    return sorted((normal(name), addr.strip().lower()) for name, addr in pairs if name or addr)


def agrees(field, ours, theirs):
    if field in ("from", "to"):
        if normal(ours) == normal(theirs):
            return True
        return bool(theirs) and addresses(ours) == addresses(theirs)
    if field == "subject":
        return normal(ours) == normal(theirs)
    return ours == theirs


ENCODED_WORD = re.compile(r"=\?[^?]+\?[bqBQ]\?")


def reason_for(field, ours, theirs, kind):
    """The reason for a disagreement, from its shape; None when no rule knows it."""
    ours_n, theirs_n = normal(ours), normal(theirs)
    if theirs.startswith("<python raised"):
        return "Python raises reading it (%s); ours reads it" % theirs[15:-1]
    if "\ufffd" in theirs_n and "\ufffd" not in ours_n:
        return ("Python marks bytes that do not fit the declared charset; ours reads them by the "
                "fallbacks")
    if ENCODED_WORD.search(theirs_n) and not ENCODED_WORD.search(ours_n):
        return "Python leaves an encoded word undecoded; ours decodes it"
    if field in ("from", "to"):
        mine, python = addresses(ours), addresses(theirs)
        if [a for _, a in mine] == [a for _, a in python] and not any(n for n, _ in python):
            return ("the name stands in an RFC 822 comment after the address; Python's text drops "
                    "it, ours shows it as the name, as GMime reads it")
        if python and set(python) < set(mine):
            return ("addresses with no comma between them: Python keeps the first only, ours "
                    "every one")
        return None
    if field == "body":
        if kind == "none" and ours_n:
            return ("Python's get_body finds no text/html or text/plain body (a forwarded "
                    "message only); ours shows the forwarded message's body")
        if theirs_n and theirs_n in ours_n:
            return ("ours shows more: the further inline text parts of a mixed message, which "
                    "Python's get_body leaves out")
    return None


def lost(field, ours, theirs):
    """Text silently lost: Python's reading goes on where ours stops, or ours is empty, unmarked."""
    ours_n, theirs_n = normal(ours), normal(theirs)
    if not theirs_n or theirs_n.startswith("<python raised") or "\ufffd" in ours_n:
        return False
    return len(ours_n) < len(theirs_n) and theirs_n.startswith(ours_n)


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        served = json.load(handle)
    per_field = {field: 0 for field in FIELDS}
    agreeing, lost_list, unexplained, lines = 0, [], [], []
    for entry in served:
        name = os.path.basename(entry["file"])
        with open(entry["file"], "rb") as handle:
            theirs = python_fields(handle.read())
        ours = dict(entry["served"])
        ours["body"] = our_body_text(ours.get("body"))
        whole = True
        for field in FIELDS:
            if agrees(field, ours.get(field), theirs.get(field)):
                per_field[field] += 1
                continue
            whole = False
            key = "%s:%s" % (name, field)
            if lost(field, ours.get(field), theirs.get(field)):
                lost_list.append(key)
            why = EXPLAINED.get(key) or reason_for(
                field, ours.get(field) or "", theirs.get(field) or "", theirs["body_kind"])
            if why is None:
                why = "UNEXPLAINED"
                unexplained.append(key)
            lines.append("  %s: %s\n      python: %r\n      ours:   %r" % (
                key, why, normal(theirs.get(field))[:160], normal(ours.get(field))[:160]))
        agreeing += whole
    total = len(served)
    print("mail corpus: %d messages; agreement with Python's email (policy.default) on subject, "
          "sender, recipient and visible body text: %d of %d (%.1f%%)"
          % (total, agreeing, total, 100.0 * agreeing / max(total, 1)))
    print("  by field: " + ", ".join("%s %d" % (f, per_field[f]) for f in FIELDS))
    print("disagreements (%d):" % len(lines))
    print("\n".join(lines))
    print(json.dumps({"messages": total, "agreeing": agreeing, "lost": lost_list,
                      "unexplained": unexplained}))


if __name__ == "__main__":
    main()
