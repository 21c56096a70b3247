// The mail's HTML through libxml2's HTML parser, which never fetches anything (HTML_PARSE_NONET)
// and recovers from any markup, then written out by our own walk so that every element is closed,
// only what Qt's rich text supports is kept, and the budget holds as it is written.
#include "mail/html_body.h"

#include "base/ascii.h"
#include "mail/served_html.h"

#include <glib.h>
#include <libxml/HTMLparser.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace {
const char placeholder_start[] = "<img src=\"cid:";

// Names given separated by spaces, kept as a hash set: a tag or an attribute costs one lookup,
// not a walk through the list.
class name_set
{
public:
    explicit name_set(std::string_view spaced)
    {
        for (std::size_t at = 0; at < spaced.size();) {
            const std::size_t end = std::min(spaced.find(' ', at), spaced.size());
            if (end > at)
                names.insert(spaced.substr(at, end - at));
            at = end + 1;
        }
    }
    bool has(std::string_view name) const { return names.count(name) > 0; }

private:
    std::unordered_set<std::string_view> names;
};

// Qt 5.15's supported HTML subset, less the document's own elements (html, body, head, meta).
const name_set kept_elements { "a address b big blockquote center cite code dd dfn div dl dt "
                               "em font h1 h2 h3 h4 h5 h6 i kbd li nobr ol p pre s samp small "
                               "span strong sub sup table tbody td tfoot th thead tr tt u ul var" };
// What would restyle the whole display, fetch something or take input: gone with its content.
const name_set dropped_elements {
    "head title script style iframe frame frameset object applet select textarea button "
    "option optgroup datalist template svg math audio video canvas map colgroup xml"
};
// Elements without content, gone too; libxml2 knows HTML 4's, so what follows an HTML 5 one
// (embed, source) comes out as its children, and those are kept.
const name_set void_dropped { "base meta link embed source track param input area col wbr" };
const name_set kept_attributes { "align valign width height colspan rowspan bgcolor color face "
                                 "size border cellspacing cellpadding dir type start value "
                                 "nowrap" };
constexpr std::size_t deepest = 64; // elements open at once; deeper ones are unwrapped

struct xml_free
{
    void operator()(xmlChar *text) const { xmlFree(text); }
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

bool safe_link(std::string_view href)
{
    const std::string low = ascii_lower(trimmed(href).substr(0, 8));
    return low.rfind("http://", 0) == 0 || low.rfind("https://", 0) == 0
        || low.rfind("mailto:", 0) == 0;
}

// Qt's CSS can load pictures (background-image, url()); a style that could is dropped whole.
bool safe_style(std::string_view style)
{
    const std::string low = ascii_lower(style);
    for (const char *risky : { "url", "\\", "image", "expression", "@", "behavior", "binding" })
        if (low.find(risky) != std::string::npos)
            return false;
    return true;
}

std::optional<std::string> attribute(xmlNode *node, const char *name)
{
    const std::unique_ptr<xmlChar, xml_free> value(
        xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
    if (!value)
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(value.get()));
}

// The attributes kept on an element, each as ` name="value"`.
std::string attributes(xmlNode *node, std::string_view element)
{
    std::string kept;
    for (xmlAttr *a = node->properties; a; a = a->next) {
        const std::string name = ascii_lower(reinterpret_cast<const char *>(a->name));
        const std::optional<std::string> value = attribute(node, name.c_str());
        if (!value)
            continue;
        const bool link
            = element == "a" && ((name == "href" && safe_link(*value)) || name == "name");
        if (link || (name == "style" && safe_style(*value)) || kept_attributes.has(name))
            kept += " " + name + "=\"" + escaped_html(*value) + "\"";
    }
    return kept;
}

class html_writer
{
public:
    html_writer(std::size_t room, std::size_t first_picture) : out(room), first(first_picture) { }

    // Writes what the node starts; true when its children are to be walked, then leave() follows.
    bool enter(xmlNode *node)
    {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            text(reinterpret_cast<const char *>(node->content));
            return false;
        }
        if (node->type != XML_ELEMENT_NODE)
            return false; // comments, processing instructions, document types
        const std::string name = ascii_lower(reinterpret_cast<const char *>(node->name));
        if (dropped_elements.has(name))
            return false;
        if (name == "img") {
            picture(node);
            return false;
        }
        if (name == "br" || name == "hr") {
            write("<" + name + ">");
            return false;
        }
        open.emplace_back();
        if (!void_dropped.has(name) && kept_elements.has(name) && depth < deepest)
            start(name, attributes(node, name));
        return true;
    }

    void leave()
    {
        if (!open.back().empty()) {
            closing -= dumped_bytes(open.back());
            out.add(open.back());
            --depth;
        }
        open.pop_back();
    }

    html_reading done()
    {
        const std::size_t size = out.size();
        html_reading reading { std::move(out.html), size, 1.0, std::move(pictures) };
        if (text_total > 0)
            reading.shown = static_cast<double>(text_shown) / text_total;
        else if (stopped)
            reading.shown = 0;
        return reading;
    }

private:
    void write(const std::string &piece) { stopped = stopped || !out.add_if_fits(piece, closing); }

    void start(const std::string &name, const std::string &attrs)
    {
        const std::string tag = "<" + name + attrs + ">", end = "</" + name + ">";
        const std::size_t end_bytes = dumped_bytes(end);
        if (stopped || !out.add_if_fits(tag, closing + end_bytes)) {
            stopped = true;
            return;
        }
        open.back() = end;
        closing += end_bytes;
        ++depth;
    }

    void text(std::string_view content)
    {
        text_total += content.size();
        if (stopped)
            return;
        const std::size_t taken = out.add_text(content, closing);
        text_shown += taken;
        stopped = taken < content.size();
    }

    // A cid: picture as its placeholder; any other as its alt text (none for alt=""), or [图片].
    void picture(xmlNode *node)
    {
        const std::string src(trimmed(attribute(node, "src").value_or("")));
        const std::optional<std::string> alt = attribute(node, "alt");
        const std::string fallback = alt ? escaped_html(trimmed(*alt)) : "[图片]";
        if (ascii_lower(src.substr(0, 4)) != "cid:") {
            text_total += fallback.size();
            if (!stopped && out.fits(fallback, closing)) {
                out.add(fallback);
                text_shown += fallback.size();
            } else {
                stopped = true;
            }
            return;
        }
        std::string id = src.substr(4);
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
            id = id.substr(1, id.size() - 2);
        std::string tag = placeholder_start + std::to_string(first + pictures.size()) + "\"";
        for (const char *size : { "width", "height" })
            if (const std::optional<std::string> value = attribute(node, size))
                tag += std::string(" ") + size + "=\"" + escaped_html(*value) + "\"";
        tag += ">";
        const std::size_t extra = dumped_bytes(fallback) > dumped_bytes(tag)
            ? dumped_bytes(fallback) - dumped_bytes(tag)
            : 0;
        if (stopped || !out.fits(tag, closing + extra)) {
            stopped = true;
            return;
        }
        out.add(tag);
        out.hold(extra);
        pictures.push_back({ id, fallback });
    }

    html_budget out;
    std::vector<std::string> open; // end tags of the elements walked into, "" for unwrapped ones
    std::size_t closing = 0, depth = 0; // dumped bytes of those end tags; how many there are
    bool stopped = false;
    std::size_t text_total = 0, text_shown = 0;
    std::vector<wanted_picture> pictures;
    std::size_t first; // the number of the first picture
};

// The HTML with prefixed tag names (Word's <o:p>, <v:shape>) made plain unknown names (o-p):
// libxml2 would drop the prefix and read <o:p> as a <p>.
std::string unprefixed_tags(std::string_view html)
{
    std::string out(html);
    for (std::size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
        std::size_t name = at + 1 + (at + 1 < out.size() && out[at + 1] == '/');
        while (name < out.size() && g_ascii_isalnum(out[name]))
            ++name;
        if (name < out.size() && out[name] == ':' && name > at + 1)
            out[name] = '-';
    }
    return out;
}

// Elements that libxml2 opens none for (HTML 4's empty ones) and those whose content is text
// until their end tag, so holds no element.
const name_set void_elements { "area base basefont br col frame hr img input isindex link meta "
                               "param" };
const name_set raw_text_elements { "script style textarea title xmp iframe noembed noframes" };
// Elements open at once that the HTML keeps; past it tags go and their text stays. libxml2 stops
// reading at 256 and drops all that follows; this leaves room for the html, body and p it implies.
constexpr std::size_t deepest_read = 200;

// Where the tag that starts at `at` ends (past its '>'), attribute values quoted after their '='
// skipped unless the quote is never closed; a comment, past its "-->".
std::size_t tag_end(std::string_view html, std::size_t at)
{
    const auto past = [&](std::string_view end, std::size_t from) {
        const std::size_t found = html.find(end, from);
        return found == std::string_view::npos ? html.size() : found + end.size();
    };
    if (html.compare(at, 4, "<!--") == 0)
        return past("-->", at + 4);
    for (std::size_t i = at, last = at; i < html.size(); ++i) { // `last`: the last non-space
        if (html[i] == '>')
            return i + 1;
        if ((html[i] == '"' || html[i] == '\'') && html[last] == '=') {
            const std::size_t quote = html.find(html[i], i + 1);
            if (quote == std::string_view::npos)
                return past(">", at);
            i = quote;
        }
        if (!g_ascii_isspace(html[i]))
            last = i;
    }
    return html.size();
}

// Where the raw-text element whose content starts at `at` ends: past its end tag, in any case.
std::size_t raw_text_end(std::string_view html, std::size_t at, const std::string &name)
{
    for (at = html.find("</", at); at != std::string_view::npos; at = html.find("</", at + 2))
        if (html.size() - at - 2 >= name.size()
            && g_ascii_strncasecmp(html.data() + at + 2, name.c_str(), name.size()) == 0)
            return tag_end(html, at);
    return html.size();
}

// The elements open as the HTML is read, as many as libxml2 keeps open or more: an end tag closes
// up to the element it names if that is open, else nothing; an element that libxml2 closes by
// itself (a <p> in a <p>) stays open here, so that tags go early, never too late.
class open_elements
{
public:
    // Whether the tag is kept: false for those nested past deepest_read and their end tags.
    bool keep(const std::string &name, bool closing)
    {
        if (closing)
            return close(name);
        if (names.size() >= deepest_read) {
            ++left_out;
            return false;
        }
        ++counts[names.emplace_back(name)];
        return true;
    }

private:
    bool close(const std::string &name)
    {
        if (left_out > 0) {
            --left_out;
            return false;
        }
        const auto named = counts.find(name);
        if (named != counts.end() && named->second > 0)
            for (bool found = false; !found; names.pop_back()) {
                found = names.back() == name;
                --counts[names.back()];
            }
        return true;
    }

    std::vector<std::string> names;
    std::map<std::string, std::size_t> counts; // how often each name is in `names`
    std::size_t left_out = 0; // start tags left out whose end tags have not come
};

// Attributes of one element that libxml2 reads as they come. libxml2 checks each attribute
// against every one before it and appends it at the end of a list, and so does a lookup by name:
// one tag of thousands costs their square. Past this many, a tag keeps only the attributes the
// writer may keep, the first of each name, as libxml2 keeps the first.
constexpr std::size_t most_attributes = 32;
const name_set read_attributes { "style href name src alt" }; // read beside kept_attributes

struct tag_attribute
{
    std::string_view name, value;
    bool has_value;
};

bool is_html_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The attributes of a start tag (from its '<' to past its '>'), as HTML reads them.
std::vector<tag_attribute> tag_attributes(std::string_view tag, std::size_t from)
{
    std::vector<tag_attribute> found;
    const auto skip_space = [&](std::size_t i) {
        while (i < tag.size() && is_html_space(tag[i]))
            ++i;
        return i;
    };
    for (std::size_t i = from;;) {
        while (i < tag.size() && (is_html_space(tag[i]) || tag[i] == '/'))
            ++i;
        if (i >= tag.size() || tag[i] == '>')
            return found;
        const std::size_t name = i++;
        while (i < tag.size() && !is_html_space(tag[i]) && tag[i] != '=' && tag[i] != '>'
            && tag[i] != '/')
            ++i;
        tag_attribute a { tag.substr(name, i - name), {}, false };
        const std::size_t equals = skip_space(i);
        if (equals < tag.size() && tag[equals] == '=') {
            std::size_t start = skip_space(equals + 1), end = start;
            if (start < tag.size() && (tag[start] == '"' || tag[start] == '\'')) {
                end = std::min(tag.find(tag[start], start + 1), tag.size());
                ++start;
                i = end + 1;
            } else {
                while (end < tag.size() && !is_html_space(tag[end]) && tag[end] != '>')
                    ++end;
                i = end;
            }
            a.value = tag.substr(start, std::min(end, tag.size()) - start);
            a.has_value = true;
        }
        found.push_back(a);
    }
}

// A start tag as libxml2 is to read it: as it is, or past most_attributes with only those
// attributes the writer may keep, the first of each name.
std::string with_read_attributes(std::string_view tag)
{
    std::size_t name_end = 1;
    while (name_end < tag.size() && !is_html_space(tag[name_end]) && tag[name_end] != '/'
        && tag[name_end] != '>')
        ++name_end;
    const std::vector<tag_attribute> all = tag_attributes(tag, name_end);
    if (all.size() <= most_attributes)
        return std::string(tag);
    std::string out(tag.substr(0, name_end));
    std::vector<std::string> names;
    for (const tag_attribute &a : all) {
        const std::string name = ascii_lower(a.name);
        if ((!kept_attributes.has(name) && !read_attributes.has(name))
            || std::find(names.begin(), names.end(), name) != names.end())
            continue;
        names.push_back(name);
        out += " " + name;
        if (!a.has_value)
            continue;
        out += "=\"";
        for (const char c : a.value)
            out += c == '"' ? std::string("&quot;") : std::string(1, c);
        out += '"';
    }
    if (tag.size() >= 2 && tag.compare(tag.size() - 2, 2, "/>") == 0)
        out += '/';
    if (tag.back() == '>')
        out += '>';
    return out;
}

// The HTML with the start and end tags of elements nested past deepest_read left out, their text
// kept.
std::string flattened(std::string_view html)
{
    std::string out;
    out.reserve(html.size());
    open_elements open;
    for (std::size_t at = 0; at < html.size();) {
        const std::size_t lt = std::min(html.find('<', at), html.size());
        out.append(html.substr(at, lt - at));
        if (lt == html.size())
            break;
        const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
        std::size_t name_end = lt + 1 + closing;
        while (name_end < html.size() && g_ascii_isalnum(html[name_end]))
            ++name_end;
        const std::string name
            = ascii_lower(html.substr(lt + 1 + closing, name_end - lt - 1 - closing));
        const bool other = lt + 1 < html.size() && (html[lt + 1] == '!' || html[lt + 1] == '?');
        if (!other && (name.empty() || !g_ascii_isalpha(name[0]))) { // a '<' of the text
            out += '<';
            at = lt + 1;
            continue;
        }
        const std::size_t tag_stop = tag_end(html, lt);
        std::size_t end = tag_stop;
        const bool empty = other || void_elements.has(name) || html.compare(end - 2, 2, "/>") == 0;
        if (!closing && !empty && raw_text_elements.has(name))
            end = raw_text_end(html, end, name);
        if (empty || raw_text_elements.has(name) || open.keep(name, closing)) {
            const std::string_view tag = html.substr(lt, tag_stop - lt);
            out += closing || other ? std::string(tag) : with_read_attributes(tag);
            out.append(html.substr(tag_stop, end - tag_stop));
        }
        at = end;
    }
    return out;
}

// Every node in document order, iteratively: a mail may nest elements deeper than a stack holds.
void walk(xmlDoc *doc, html_writer &writer)
{
    xmlNode *const top = reinterpret_cast<xmlNode *>(doc);
    xmlNode *node = doc->children;
    while (node) {
        const bool walked_into = writer.enter(node);
        if (walked_into && node->children) {
            node = node->children;
            continue;
        }
        if (walked_into)
            writer.leave();
        while (node && !node->next) {
            node = node->parent;
            if (node == top || !node)
                return;
            writer.leave();
        }
        node = node->next;
    }
}
} // namespace

html_reading balanced_html(std::string_view html, std::size_t room, std::size_t first_picture)
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    // Opening the body first keeps libxml2 from wrapping leading text in a <p> of its own; the
    // encoding is given, and any <meta> naming another ignored: the text is UTF-8 already.
    std::string document = "<body>";
    document += flattened(unprefixed_tags(html.substr(0, INT_MAX - document.size())));
    const std::unique_ptr<xmlDoc, xml_free> doc(
        htmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8",
            HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET
                | HTML_PARSE_IGNORE_ENC | HTML_PARSE_COMPACT));
    html_writer writer(room, first_picture);
    if (doc)
        walk(doc.get(), writer);
    return writer.done();
}

std::vector<placeholder> placeholders(const std::string &html)
{
    const std::string start = placeholder_start;
    std::vector<placeholder> found;
    for (std::size_t at = html.find(start); at != std::string::npos;
         at = html.find(start, at + 1)) {
        const std::size_t end = html.find('>', at);
        found.push_back({ at, end + 1 - at, std::stoul(html.substr(at + start.size(), 20)) });
    }
    return found;
}
