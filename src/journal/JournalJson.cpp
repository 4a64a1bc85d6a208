// SPDX-License-Identifier: MIT
#include "journal/JournalJson.h"

#include <vector>

namespace {

// Writes JSON values as indented text and reads such text back, even when it was cut short.
// Writing recurses through append_value and passes strings to append_escaped, which copies
// stretches without special characters whole. Reading lets the parser drive Builder, which keeps a
// stack of open containers and moves a finished value into its parent. parse then hands out the
// root; in Salvage mode close_all first folds the open containers into one, using Builder's record
// of whether the last value was a number.
const char *const kLineEnd = "\r\n";

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Copies unescaped stretches in one append each, with `start` marking the first byte not yet
// written. For "a", line feed, "b", the stop at i = 1 writes "a" and \n and sets start to 2; the
// append after the loop writes "b".
void append_escaped(QByteArray &out, const char *data, qsizetype size)
{
    out.append('"');
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        // The cast matters where char is signed: bytes of 0x80 and above would be negative, count
        // as below 0x20 and be escaped, breaking up UTF-8 sequences.
        const auto c = static_cast<unsigned char>(data[i]);
        if (!needs_escape(c))
            continue;
        out.append(data + start, i - start);
        start = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(esc, 6);
        }
        }
    }
    out.append(data + start, size - start);
    out.append('"');
}

// Builds the document from parser events. A value enters its parent only when
// it is complete, so at a parse error everything before the damage is whole.
class Builder : public nlohmann::json_sax<JournalJson::Json>
{
public:
    using Json = JournalJson::Json;

    bool null() override { return add(Json(nullptr), false); }
    bool boolean(bool v) override { return add(Json(v), false); }
    bool number_integer(number_integer_t v) override { return add(Json(v), true); }
    bool number_unsigned(number_unsigned_t v) override { return add(Json(v), true); }
    bool number_float(number_float_t v, const string_t &) override { return add(Json(v), true); }
    bool string(string_t &v) override { return add(Json(std::move(v)), false); }
    // JSON text has no binary values; the override is there because the interface demands it.
    bool binary(binary_t &) override { return add(Json(nullptr), false); }
    bool start_object(std::size_t) override
    {
        if (!may_open())
            return false;
        open.push_back({Json::object(), {}});
        // A container opening after a number shows that the number was read whole, so close_all
        // must not drop it: "[1, [" keeps the 1.
        last_was_number = false;
        return true;
    }
    bool key(string_t &k) override
    {
        // The key waits beside its object until the value is complete, which for a nested
        // container is when that closes. A key whose value never came is lost with the stack
        // entry.
        open.back().pending_key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override
    {
        if (!may_open())
            return false;
        open.push_back({Json::array(), {}});
        last_was_number = false;
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override
    {
        failed = true;
        message = QString::fromStdString(ex.what());
        return false;
    }

    // Closes what a torn text left open. A number just before the damage may
    // have lost digits, so it is dropped.
    void close_all()
    {
        // The depth check makes sure the number is the last element of the innermost open
        // container. For "[1, 2" the depth is 1 and one container is open, so 2 goes and [1]
        // remains.
        if (last_was_number && last_parent_depth > 0 && last_parent_depth == open.size()) {
            Json &parent = open.back().value;
            if (parent.is_array() && !parent.empty())
                parent.erase(parent.size() - 1);
            else if (parent.is_object() && !parent.empty())
                parent.get_ref<Json::object_t &>().pop_back();
        } else if (last_was_number && open.empty()) {
            // The number was the whole document, so nothing trustworthy is left and parse reports
            // failure.
            has_root = false;
        }
        // Innermost first: each close moves a container into the one below it, and the last one
        // becomes the root.
        while (!open.empty())
            close();
    }

    Json root;
    bool has_root = false;
    bool failed = false;
    QString message;

private:
    // A journal nests four levels deep. Copying, writing and freeing a value
    // recurse once per level, so a damaged file of a few hundred kilobytes
    // of "[" would overflow the stack at start-up, every start-up; deeper
    // nesting is damage like any other.
    static constexpr std::size_t kMaxDepth = 64;

    bool may_open()
    {
        // The 65th nested container is refused. Returning false stops the parser without a
        // parse_error event, so the failure and its message have to be set here.
        if (open.size() < kMaxDepth)
            return true;
        failed = true;
        message = QStringLiteral("вложенность JSON глубже %1 уровней").arg(kMaxDepth);
        return false;
    }

    struct Open
    {
        Json value;
        std::string pending_key;
    };

    bool add(Json value, bool is_number)
    {
        last_was_number = is_number;
        // The stack size before insertion tells which container receives the value; zero means it
        // is the root.
        last_parent_depth = open.size();
        if (open.empty()) {
            root = std::move(value);
            has_root = true;
            return true;
        }
        Open &top = open.back();
        if (top.value.is_object())
            JournalJson::push_member(top.value, std::move(top.pending_key), std::move(value));
        else
            top.value.get_ref<Json::array_t &>().push_back(std::move(value));
        return true;
    }

    bool close()
    {
        // The value is moved out before the pop destroys its stack entry. After the pop, back() is
        // the parent, so add files the container under the parent's pending key or at its end.
        Json value = std::move(open.back().value);
        open.pop_back();
        add(std::move(value), false);
        return true;
    }

    std::vector<Open> open;
    bool last_was_number = false;
    std::size_t last_parent_depth = 0;
};

} // namespace

void JournalJson::append_string(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    append_escaped(out, utf8.constData(), utf8.size());
}

void JournalJson::append_string(QByteArray &out, const std::string &utf8)
{
    append_escaped(out, utf8.data(), static_cast<qsizetype>(utf8.size()));
}

void JournalJson::append_indent(QByteArray &out, int level)
{
    out.append(QByteArray(level * 2, ' '));
}

// Writes no line end after the value, so the caller can put a comma or its own closing bracket
// there. Children stand at level + 1 and the closing bracket at level: {"a":1} at level 0 gives
// "{", an "a" line indented by two spaces, and "}".
void JournalJson::append_value(QByteArray &out, const Json &value, int level)
{
    if (value.is_object()) {
        if (value.empty()) {
            out.append("{}");
            return;
        }
        out.append('{').append(kLineEnd);
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out.append(',').append(kLineEnd);
            first = false;
            append_indent(out, level + 1);
            append_string(out, it.key());
            out.append(": ");
            append_value(out, it.value(), level + 1);
        }
        out.append(kLineEnd);
        append_indent(out, level);
        out.append('}');
    } else if (value.is_array()) {
        if (value.empty()) {
            out.append("[]");
            return;
        }
        out.append('[').append(kLineEnd);
        bool first = true;
        for (const auto &item : value) {
            if (!first)
                out.append(',').append(kLineEnd);
            first = false;
            append_indent(out, level + 1);
            append_value(out, item, level + 1);
        }
        out.append(kLineEnd);
        append_indent(out, level);
        out.append(']');
    } else if (value.is_string()) {
        append_string(out, value.get_ref<const std::string &>());
    } else {
        // Numbers, booleans and null; the library writes a non-finite float as null.
        out.append(QByteArray::fromStdString(value.dump()));
    }
}

bool JournalJson::parse(const QByteArray &bytes, Mode mode, Json *result, QString *error)
{
    Builder builder;
    try {
        const auto *begin = reinterpret_cast<const std::uint8_t *>(bytes.constData());
        Json::sax_parse(begin, begin + bytes.size(), &builder);
    } catch (const std::exception &ex) {
        builder.failed = true;
        builder.message = QString::fromStdString(ex.what());
    }
    // `failed` is the single sign of trouble, set by a parse error, by excessive nesting or by the
    // catch above. On failure in Strict mode *result is left untouched.
    if (!builder.failed) {
        *result = std::move(builder.root);
        return true;
    }
    // Filled before the modes part, so a successful salvage also tells the caller what was
    // damaged.
    if (error)
        *error = builder.message;
    if (mode == Mode::Strict)
        return false;
    // Must come before the has_root check: for a torn object or array the root is set only once
    // the outermost container closes. Empty text has nothing to close and fails in both modes.
    builder.close_all();
    if (!builder.has_root)
        return false;
    *result = std::move(builder.root);
    return true;
}

void JournalJson::push_member(Json &object, std::string key, Json value)
{
    // `object` must already be a JSON object; get_ref throws on any other type, null included.
    auto &members = object.get_ref<Json::object_t &>();
    using Base = std::vector<std::pair<const std::string, Json>>;
    // Going through the base vector bypasses ordered_map's own emplace and its search. A repeated
    // key is therefore stored twice, and a lookup by key finds the first.
    static_cast<Base &>(members).emplace_back(std::move(key), std::move(value));
}
