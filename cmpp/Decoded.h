// The result of decoding a body: the value, or why there is none. Decoding
// never reads past the bytes it is given and never throws.
#pragma once

#include <QString>
#include <optional>

namespace cmpp {

struct DecodeError {
    enum Kind {
        None,
        Short,          // fewer bytes than the fields need
        Long,           // more bytes than the fields account for
        BadContent,     // a field value the layout cannot hold (a report of odd size)
        UnknownCommand, // a Command_Id the codec has no type for
    };
    Kind kind = None;
    QString what;
};

template <class T>
struct Decoded {
    std::optional<T> value;
    DecodeError error;

    static Decoded ok(T v) { return {std::move(v), {}}; }
    static Decoded fail(DecodeError::Kind kind, QString what) { return {std::nullopt, {kind, std::move(what)}}; }

    explicit operator bool() const { return value.has_value(); }
    const T &operator*() const { return *value; }
    const T *operator->() const { return &*value; }
};

} // namespace cmpp
