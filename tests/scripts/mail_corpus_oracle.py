#!/usr/bin/env python3
"""Compares what the service served for each corpus message with Python's email package.

Usage: mail_corpus_oracle.py SERVED.json
       mail_corpus_oracle.py --cases DIR   (writes the hand-made cases, case-*.eml, into DIR)
SERVED.json is a list of {"file": path, "served": {subject, body, from, to}} as the service's API
gave them. Python's `email` (policy.default) reads each file on its own and is the independent
oracle on subject, sender, recipient and the body's visible text. The hand-made cases are read by
Perl's MIME-tools as well, and their attachment names compared too: where the two readers agree,
ours must agree with them; where they differ, or ours differs from both, the reason must be known.
Prints the agreement figure and each disagreement with the reason we think ours is right, then one
line of JSON for the test: {"messages", "agreeing", "lost", "unexplained", "case_faults"}.
"""

import email
import email.policy
import email.utils
import html
import html.parser
import json
import os
import base64
import re
import subprocess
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
        if tag == "img" and not self.hidden:
            # A reader that shows the mail's own pictures (cid:, data:) and no remote one shows the
            # remote one's alt text; "[图片]" stands for a picture that has none.
            attrs = dict(attrs)
            src = (attrs.get("src") or "").strip().lower()
            if not src.startswith(("cid:", "data:")):
                self.parts.append(attrs["alt"] if "alt" in attrs else "[图片]")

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


# --- Hand-made cases: one or more per class of mail that real mailers write and readers differ on.

HEAD = b"From: a@example.com\r\nTo: b@lapse.test\r\nMIME-Version: 1.0\r\n"
# A 1x1 GIF, written by hand from the GIF89a layout.
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01"
       b"\x00\x00\x02\x02\x44\x01\x00;")


def single(subject, content_type, body, extra=b""):
    return (HEAD + b"Subject: " + subject + b"\r\nContent-Type: " + content_type + b"\r\n" + extra
            + b"\r\n" + body)


def mixed(subject, parts, kind=b"mixed"):
    body = b"".join(b"--b\r\n" + part + b"\r\n" for part in parts) + b"--b--\r\n"
    return single(subject, b"multipart/" + kind + b"; boundary=b", body)


INNER = b"From: x@example.com\r\nSubject: inner one\r\n\r\nhello inner\r\n"
FOOTER_GBK = "\n-- \n退订".encode("gbk")

CASES = {
    "charset-utf8-two-latin1": single(
        b"latin", b"text/plain; charset=utf-8",
        "vérification de votre compte ".encode() + b"\xe0 notre " + "équipe".encode()
        + b" d\xe9j" + "à faite".encode()),
    "charset-utf8-gbk-footer": single(
        b"footer", b"text/plain; charset=UTF-8",
        "您好，您的订单已发货，预计三天内送达。".encode() + FOOTER_GBK),
    "charset-iso2022jp-vendor-rows": single(
        b"circled", b"text/plain; charset=iso-2022-jp", b"\x1b$B-!-\"$\"\x1b(B x"),
    "charset-utf7-html": single(
        b"utf7", b"text/html; charset=utf-7",
        b"+ADw-p+AD4-a +ADw-b+AD4-bold+ADw-/b+AD4- x +AD4- y ~ z+ADw-/p+AD4-"),
    "charset-label-cp936": single(b"cp936", b"text/plain; charset=cp936", "你好".encode("gbk")),
    "charset-label-x-gbk": single(b"x-gbk", b"text/plain; charset=x-gbk", "你好".encode("gbk")),
    "charset-label-ks_c_5601-1987": single(
        b"korean", b"text/plain; charset=ks_c_5601-1987", "안녕하세요".encode("cp949")),
    "charset-label-windows-31j": single(
        b"sjis", b"text/plain; charset=windows-31j", "こんにちは①".encode("cp932")),
    "charset-label-x-sjis": single(b"x-sjis", b"text/plain; charset=x-sjis",
                                   "こんにちは".encode("shift_jis")),
    "charset-label-csiso2022jp": single(b"csiso", b"text/plain; charset=csISO2022JP",
                                        "こんにちは".encode("iso2022_jp")),
    "charset-label-latin1": single(b"latin1", b"text/plain; charset=latin1", "café".encode("cp1252")),
    "charset-label-ansi_x3.4-1968": single(
        b"ascii", b"text/plain; charset=ansi_x3.4-1968", "验证码 123456".encode()),
    "header-mbox-from-line": (b"Return-Path: <a@example.com>\r\n"
                              b"From a@example.com Mon Jan  1 00:00:00 2024\r\n"
                              + single(b"kept", b"text/plain", b"body text\r\n")),
    "header-colon-line": (b"From: a@example.com\r\n: no name\r\n  folded under it\r\n"
                          b"To: b@lapse.test\r\nSubject: kept\r\n\r\nbody text\r\n"),
    "attached-messages-named": mixed(b"fwd", [
        b"Content-Type: text/plain\r\n\r\nsee them",
        b"Content-Type: message/rfc822; name=\"orig.eml\"\r\n\r\n" + INNER,
        b"Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=two.eml"
        b"\r\n\r\n" + INNER]),
    "picture-cid-inline": mixed(b"pic", [
        b"Content-Type: text/html; charset=utf-8\r\n\r\n<p>hi <img src=\"cid:logo@x\" alt=logo>"
        b" there</p>",
        b"Content-Type: image/jpeg; name=logo.gif\r\nContent-ID: <logo@x>\r\n"
        b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.b64encode(GIF)], b"related"),
    "picture-remote": single(
        b"remote", b"text/html; charset=utf-8",
        b"<p>logo: <img src=\"http://example.com/l.png\" alt=\"Example\"> and "
        b"<img src=\"https://example.com/t.gif\"> end</p>"),
    "html-ends-inside-open-elements": single(
        b"open", b"text/html; charset=utf-8",
        b"<html><head><style>*{color:red}</style></head><body><p><b>bold <font size=7>big"
        b"<table><tr><td>cell"),
    "plain-links": single(
        b"links", b"text/plain; charset=utf-8",
        b"Go to https://example.com/x?a=1&b=2. Or (http://example.org/y), mail a@example.com.\r\n"
        b"\tindented  twice\r\n"),
    "plain-tabs-past-the-budget": single(
        b"tabs", b"text/plain", (b"\t" * 997 + b"x\r\n") * 2100),
}


def write_cases(folder):
    for name, message in CASES.items():
        with open(os.path.join(folder, "case-%s.eml" % name), "wb") as handle:
            handle.write(message)


# MIME-tools reads each case on its own: headers through MIME::Words and Encode, the body as
# Python's get_body would choose it (the first HTML part not attached, else the first plain one),
# decoded by Encode with U+FFFD for what does not fit.
PERL_READER = r"""
use strict; use warnings;
use MIME::Parser; use MIME::Words qw(decode_mimewords); use Encode; use JSON::PP;
sub header_text {
    my ($head, $name) = @_;
    my $value = $head->get($name);
    return undef unless defined $value;
    chomp $value;
    $value =~ s/\r?\n[ \t]/ /g;
    my $text = '';
    for my $word (decode_mimewords($value)) {
        my ($bytes, $charset) = @$word;
        my $decoded = eval { decode($charset // 'utf-8', $bytes) };
        $text .= defined $decoded ? $decoded : decode('utf-8', $bytes);
    }
    return $text;
}
sub body_of {
    my ($entity, $want) = @_;
    if ($entity->parts) {
        for my $part ($entity->parts) { my $found = body_of($part, $want); return $found if $found; }
        return undef;
    }
    my $disposition = lc($entity->head->mime_attr('content-disposition') // '');
    return undef if $disposition eq 'attachment' || lc($entity->effective_type) ne "text/$want";
    my $bytes = $entity->bodyhandle ? $entity->bodyhandle->as_string : '';
    my $charset = $entity->head->mime_attr('content-type.charset') // 'us-ascii';
    my $text = eval { decode($charset, $bytes, Encode::FB_DEFAULT) };
    return [$want, defined $text ? $text : "<perl cannot read $charset>"];
}
my $parser = MIME::Parser->new;
$parser->output_to_core(1);
$parser->decode_headers(0);
my %read;
for my $file (@ARGV) {
    my $entity = $parser->parse_open($file);
    my $body = body_of($entity, 'html') || body_of($entity, 'plain') || ['none', ''];
    my @names = map { decode('MIME-Header', $_->head->recommended_filename) }
        grep { defined $_->head->recommended_filename } $entity->parts_DFS;
    $read{$file} = { subject => header_text($entity->head, 'Subject'),
        from => header_text($entity->head, 'From'), to => header_text($entity->head, 'To'),
        body_kind => $body->[0], body => $body->[1], attachments => \@names };
}
print JSON::PP->new->canonical->encode(\%read);
"""


def mimetools_fields(files):
    if not files:
        return {}
    done = subprocess.run(["perl", "-e", PERL_READER] + files, capture_output=True, check=True)
    read = json.loads(done.stdout)
    for fields in read.values():
        kind = fields["body_kind"]
        fields["body"] = normal(visible(fields["body"]) if kind == "html" else fields["body"])
    return read


def python_attachments(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    return [part.get_filename() for part in msg.walk() if part.get_filename()]


ATTACHMENT_LINE = re.compile(r"附件：(.*?)（[^（）]*）$")


def our_attachments(body):
    return [m.group(1) for m in map(ATTACHMENT_LINE.match, visible(body or "").split("\n")) if m]


# Where ours differs from what both readers agree on, or the readers differ: why ours is right.
EXPLAINED_CASES = {
    "case-charset-iso2022jp-vendor-rows.eml:body": (
        "NEC row 13 (circled digits) in ISO-2022-JP, as the common mailers write it: Python's "
        "ISO-2022-JP lacks the vendor rows; ours and Perl's Encode read them"),
    "case-charset-label-x-gbk.eml:body": ("x-gbk is a WHATWG label of GBK; neither Python nor "
                                          "Perl's Encode knows it, ours reads it"),
    "case-charset-label-windows-31j.eml:body": ("windows-31j is the IANA name of CP932; Python "
                                                "has no codec for it, ours and Perl's read it"),
    "case-charset-label-x-sjis.eml:body": ("x-sjis is a WHATWG label of Shift_JIS; Python has no "
                                           "codec for it, ours and Perl's read it"),
    "case-charset-label-csiso2022jp.eml:body": ("csISO2022JP is the IANA alias of ISO-2022-JP; "
                                                "Perl's Encode does not know it, ours and Python "
                                                "read it"),
    "case-picture-cid-inline.eml:attachments": ("the picture the HTML shows by cid: is served in "
                                                "its place as a data: URI; ours does not list it "
                                                "again as an attachment"),
    "case-charset-label-ansi_x3.4-1968.eml:body": (
        "UTF-8 under an ASCII label: both readers mark every 8-bit byte, ours reads the label as "
        "no declaration and the bytes by the fallbacks"),
}


def same_field(field, one, other):
    if field == "attachments":
        return one == other
    return agrees(field, one, other)


def unreadable(value):
    return isinstance(value, str) and value.startswith(("<python raised", "<perl cannot read"))


def case_reason(key, field, mine, python, perl):
    """Why a case's field may differ as it does; None when it may not."""
    if same_field(field, python, perl):
        if same_field(field, mine, python):
            return ""
        return EXPLAINED_CASES.get(key) or cut_reason(mine, python)
    for one, other in ((python, perl), (perl, python)):
        if same_field(field, mine, one) and unreadable(other):
            return "ours reads it as the reader that knows the charset; the other cannot"
    return EXPLAINED_CASES.get(key)


def case_faults(entry, ours, python, mimetools):
    """A case's fields that differ with no known reason, and a line for each difference."""
    name = os.path.basename(entry["file"])
    faults, lines = [], []
    for field in FIELDS + ("attachments",):
        key = "%s:%s" % (name, field)
        mine, theirs, perl = ours.get(field), python.get(field), mimetools.get(field)
        why = case_reason(key, field, mine, theirs, perl)
        if why == "":
            continue
        if why is None:
            faults.append(key)
            why = "UNEXPLAINED"
        lines.append("  %s: %s\n      python: %r\n      mime-tools: %r\n      ours:   %r"
                     % (key, why, short(theirs), short(perl), short(mine)))
    return faults, lines


def short(value):
    return value[:6] if isinstance(value, list) else normal(value)[:160]


CUT_NOTE = "……（此邮件过长，已省略后面约 "


def cut_reason(ours, theirs):
    """Ours cut at the body budget, with its note, where the text goes on."""
    if not isinstance(ours, str) or CUT_NOTE not in ours:
        return None
    kept = normal(ours[:ours.index(CUT_NOTE)])
    if isinstance(theirs, str) and normal(theirs).startswith(kept):
        return "ours is cut at the body budget, with the note that says so"
    return None


def main():
    if sys.argv[1] == "--cases":
        write_cases(sys.argv[2])
        return
    with open(sys.argv[1], encoding="utf-8") as handle:
        served = json.load(handle)
    case_files = [e["file"] for e in served if os.path.basename(e["file"]).startswith("case-")]
    perl = mimetools_fields(case_files)
    per_field = {field: 0 for field in FIELDS}
    agreeing, lost_list, unexplained, lines, faults, case_lines = 0, [], [], [], [], []
    for entry in served:
        name = os.path.basename(entry["file"])
        with open(entry["file"], "rb") as handle:
            data = handle.read()
        theirs = python_fields(data)
        ours = dict(entry["served"])
        ours["attachments"] = our_attachments(ours.get("body"))
        ours["body"] = our_body_text(ours.get("body"))
        if entry["file"] in perl:
            theirs["attachments"] = python_attachments(data)
            found, said = case_faults(entry, ours, theirs, perl[entry["file"]])
            faults += found
            case_lines += said
        whole = True
        for field in FIELDS:
            if agrees(field, ours.get(field), theirs.get(field)):
                per_field[field] += 1
                continue
            whole = False
            key = "%s:%s" % (name, field)
            if lost(field, ours.get(field), theirs.get(field)):
                lost_list.append(key)
            why = EXPLAINED.get(key) or EXPLAINED_CASES.get(key) or cut_reason(
                ours.get(field), theirs.get(field)) or reason_for(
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
    print("hand-made cases: %d, read by Python and MIME-tools as well; their differences (%d):"
          % (len(case_files), len(case_lines)))
    print("\n".join(case_lines))
    print(json.dumps({"messages": total, "agreeing": agreeing, "lost": lost_list,
                      "unexplained": unexplained, "case_faults": faults}))


if __name__ == "__main__":
    main()
