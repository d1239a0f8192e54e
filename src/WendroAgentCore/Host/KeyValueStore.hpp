#pragma once
// Where the host settings live: one value of any kind under a string key.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendro {

// An instant as seconds since 2001-01-01T00:00:00Z: the settings file's own clock, kept as a double
// so that a stored date reads back equal to the last bit.
struct KeyValueDate {
    double secondsSince2001 = 0;

    static KeyValueDate now();
    friend bool operator==(const KeyValueDate&, const KeyValueDate&) = default;
};

struct KeyValue;
using KeyValueArray = std::vector<KeyValue>;
using KeyValueMap = std::map<std::string, KeyValue>;

// Strings, booleans, integers, floating numbers, dates, arrays and maps, nested to any depth.
// Kept apart from JSONValue on purpose: dates are a kind of their own here, which the settings file
// writes as "@date:" strings and reads back as dates at every depth; null has no kind (a stored null
// reads as an empty map); and the file is pretty-printed with "/" escaped. JSONValue gaining a date
// kind would reach every protocol document and its hash, and writing settings through it would
// change the file's bytes.
struct KeyValue {
    std::variant<std::string, bool, std::int64_t, double, KeyValueDate, KeyValueArray, KeyValueMap> value;

    KeyValue() : value(std::string()) {}
    KeyValue(std::string v) : value(std::move(v)) {}          // NOLINT: values read as literals
    KeyValue(const char* v) : value(std::string(v)) {}        // NOLINT
    KeyValue(bool v) : value(v) {}                            // NOLINT
    KeyValue(int v) : value(static_cast<std::int64_t>(v)) {}  // NOLINT
    KeyValue(std::int64_t v) : value(v) {}                    // NOLINT
    KeyValue(double v) : value(v) {}                          // NOLINT
    KeyValue(KeyValueDate v) : value(v) {}                    // NOLINT
    KeyValue(KeyValueArray v) : value(std::move(v)) {}        // NOLINT
    KeyValue(KeyValueMap v) : value(std::move(v)) {}          // NOLINT

    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<KeyValue> object(std::string_view key) = 0;
    // A value replaces any earlier one; nothing removes the key.
    virtual void set(std::optional<KeyValue> value, std::string_view key) = 0;
    // Several keys at once; a file-backed store writes them in one go.
    using Change = std::pair<std::string, std::optional<KeyValue>>;
    virtual void setValues(std::vector<Change> changes) {
        for (auto& [key, value] : changes) set(std::move(value), key);
    }
    // Why the most recent set did not reach storage; none when it did.
    virtual std::optional<std::string> lastWriteFailure() const { return std::nullopt; }
    // As setValues, with the write left to flush(), which blocks on the disk and may run on any
    // thread; readers see the values at once.
    virtual void stageValues(std::vector<Change> changes) { setValues(std::move(changes)); }
    // Writes what is staged (a later stage may ride along); gives why that did not reach storage.
    virtual std::optional<std::string> flush() { return lastWriteFailure(); }

    std::optional<std::string> string(std::string_view key);
    // A floating number, else an integer converted, else 0.
    double doubleValue(std::string_view key);
    std::optional<KeyValueMap> dictionary(std::string_view key);
    std::optional<KeyValueArray> array(std::string_view key);
};

// All values in one JSON object file, read once at construction and rewritten whole, atomically and
// private (0600, folder 0700), on every set. A file that does not parse is moved aside as
// "<name>.corrupt", unless the store is opened read-only.
class JSONFileKeyValueStore final : public KeyValueStore {
public:
    enum class Mode {
        owner,     // the daemon: may move a corrupt file aside and writes on set
        readOnly,  // the command line: never touches the file
    };

    explicit JSONFileKeyValueStore(std::filesystem::path url, Mode mode = Mode::owner);

    std::optional<KeyValue> object(std::string_view key) override;
    void set(std::optional<KeyValue> value, std::string_view key) override;
    void setValues(std::vector<Change> changes) override;
    std::optional<std::string> lastWriteFailure() const override;
    void stageValues(std::vector<Change> changes) override;
    std::optional<std::string> flush() override;

    const std::filesystem::path& url() const { return url_; }

    // The file's text for these values: sorted keys, pretty-printed, dates as "@date:<seconds>".
    // Throws std::invalid_argument for a number that is not finite.
    static std::string serialize(const KeyValueMap& values);

private:
    void apply(std::vector<Change> changes);  // under lock_

    std::filesystem::path url_;
    Mode mode_;
    mutable std::mutex lock_;
    KeyValueMap values_;
    std::uint64_t version_ = 0;  // bumped by every change to values_
    std::optional<std::string> lastWriteFailure_;
    // Held for a write only, so readers and setters never wait for the disk; writes go one at a time
    // and an older state never replaces a newer one.
    std::mutex writeLock_;
    std::uint64_t writtenVersion_ = 0;
};

class InMemoryKeyValueStore final : public KeyValueStore {
public:
    std::optional<KeyValue> object(std::string_view key) override;
    void set(std::optional<KeyValue> value, std::string_view key) override;

private:
    std::mutex lock_;
    KeyValueMap values_;
};

}  // namespace wendro
