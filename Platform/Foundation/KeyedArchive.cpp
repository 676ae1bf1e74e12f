/*
 * Turns the bytes of a property list into a self-contained tree of ArchivedValue. The entry point
 * parses them with libplist, checks the outer dictionary and hands the object table to a decoder
 * that lives for one call. Decoding is a recursion: an index is resolved to a table entry, the
 * entry's class name picks its form, and each UID found inside leads back to the first step. The
 * count and the path set shared by that recursion keep it finite. A structural error throws, so
 * the caller gets a complete tree or an exception, while the lookups on decoded values answer null
 * or nullopt instead.
 */
#include "Platform/Foundation/KeyedArchive.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <set>

namespace foundation {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the archive's reference date.
constexpr double referenceDateSince1970 = 978307200.0;

[[noreturn]] void fail(const std::string& why) { throw KeyedArchiveError("The archive cannot be read: " + why + "."); }

// Owns the parsed tree, so that it is freed on every way out of decodeRoot, a throw included.
// Nodes taken from it are borrowed: they must not be freed singly or used after it is gone.
struct PlistTree {
    plist_t node = nullptr;
    ~PlistTree() {
        if (node) plist_free(node);
    }
};

// plist_get_string_val hands out a heap copy that the caller has to free. If the pointer stays
// null, the result is an empty string.
std::string stringOf(plist_t node) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// The type is tested first because a class entry may be any kind of node; one that is not a
// dictionary reads as lacking the key.
plist_t dictItem(plist_t dictionary, const char* key) {
    return plist_get_node_type(dictionary) == PLIST_DICT ? plist_dict_get_item(dictionary, key) : nullptr;
}

// Borrows both the nodes and the limits, so the tree and the Limits object must outlive it. One
// instance serves one decode, since decoded_ is never reset.
class Decoder {
public:
    Decoder(plist_t objects, const KeyedUnarchiver::Limits& limits) : objects_(objects), limits_(limits) {
        count_ = plist_array_get_size(objects);
    }

    // Results are not cached: an object reached by two paths is decoded twice and gives two
    // separate values.
    ArchivedValue reference(std::uint64_t index, std::size_t depth) {
        if (index >= count_) fail("a reference points outside the objects");
        // The root has depth 0 and the comparison is strict, so a maxDepth of 64 admits a chain of
        // 65 objects.
        if (depth > limits_.maxDepth) fail("its objects are nested too deeply");
        if (++decoded_ > limits_.maxDecodedValues) fail("it holds too many values");
        // Holds the indices being decoded right now, not all those seen. The chain 0, 3, 5, 3
        // fails at the second 3, but two siblings may both refer to 5, because Leave erases it
        // when the first is done, or when decoding it throws.
        if (!onPath_.insert(index).second) fail("its objects refer to themselves");
        struct Leave {
            std::set<std::uint64_t>& path;
            std::uint64_t index;
            ~Leave() { path.erase(index); }
        } leave{onPath_, index};
        // The cast loses nothing, as index is below count_, which has 32 bits itself.
        plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(index));
        // Only entry 0 stands for null; the same text at another index is an ordinary string.
        if (plist_get_node_type(node) == PLIST_STRING && index == 0 && stringOf(node) == "$null") return {ArchivedNull{}};
        if (plist_get_node_type(node) == PLIST_DICT) return object(node, depth);
        return scalar(node, "an object");
    }

private:
    // A value inline in an object: a reference, or a scalar.
    ArchivedValue field(plist_t node, std::size_t depth) {
        if (plist_get_node_type(node) == PLIST_UID) {
            std::uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            // Only following a UID adds a level, so an inline scalar costs no depth.
            return reference(uid, depth + 1);
        }
        return scalar(node, "a field");
    }

    // The text in what serves only the error message. Arrays, dictionaries and UIDs reach the
    // default case, so a bare container inside a field is refused.
    static ArchivedValue scalar(plist_t node, const char* what) {
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                std::uint8_t value = 0;
                plist_get_bool_val(node, &value);
                return {value != 0};
            }
            case PLIST_UINT: {
                std::uint64_t value = 0;
                plist_get_uint_val(node, &value);
                // The same 64 bits are read as signed: 0xFFFFFFFFFFFFFFFF becomes -1.
                return {static_cast<std::int64_t>(value)};
            }
            case PLIST_REAL: {
                double value = 0;
                plist_get_real_val(node, &value);
                return {value};
            }
            case PLIST_STRING:
                return {stringOf(node)};
            case PLIST_DATA: {
                std::uint64_t length = 0;
                // This pointer leads into the tree, so the bytes are copied and, unlike a string's
                // text, not freed.
                const char* bytes = plist_get_data_ptr(node, &length);
                return {std::vector<std::uint8_t>(bytes, bytes + length)};
            }
            case PLIST_DATE: {
                std::int32_t seconds = 0, microseconds = 0;
                plist_get_date_val(node, &seconds, &microseconds);
                // The node counts from 2001. With 86400 seconds and 500000 microseconds the result
                // is 978307200 + 86400 + 0.5 = 978393600.5.
                return {ArchivedDate{referenceDateSince1970 + seconds + microseconds / 1e6}};
            }
            default:
                fail(std::string(what) + " is of a kind an archive does not hold");
        }
    }

    // Collects the nodes without decoding them. Elements need not be UIDs, since field() also
    // takes scalars. A missing list fails like one of the wrong kind; an empty one is fine.
    std::vector<plist_t> uidList(plist_t node, const char* what) {
        if (!node || plist_get_node_type(node) != PLIST_ARRAY) fail(std::string(what) + " is not a list");
        std::vector<plist_t> items;
        const std::uint32_t size = plist_array_get_size(node);
        // Tested before reserve(), so an oversized list is refused before memory is taken for it.
        if (size > limits_.maxDecodedValues) fail("it holds too many values");
        items.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) items.push_back(plist_array_get_item(node, i));
        return items;
    }

    ArchivedValue object(plist_t node, std::size_t depth) {
        plist_t classReference = plist_dict_get_item(node, "$class");
        if (!classReference || plist_get_node_type(classReference) != PLIST_UID) fail("an object has no class");
        std::uint64_t classIndex = 0;
        plist_get_uid_val(classReference, &classIndex);
        // The class entry is read directly, not through reference(), so it needs its own bounds
        // check and uses neither depth nor count.
        if (classIndex >= count_) fail("a class reference points outside the objects");
        plist_t classNode = plist_array_get_item(objects_, static_cast<std::uint32_t>(classIndex));
        std::string className;
        if (plist_t classes = dictItem(classNode, "$classes");
            classes && plist_get_node_type(classes) == PLIST_ARRAY && plist_array_get_size(classes) > 0 &&
            plist_get_node_type(plist_array_get_item(classes, 0)) == PLIST_STRING) {
            className = stringOf(plist_array_get_item(classes, 0));
        }
        // Runs second and overwrites: when both names are present "$classname" decides, and the
        // first of "$classes" serves only if it is missing or not a string.
        if (plist_t name = dictItem(classNode, "$classname"); name && plist_get_node_type(name) == PLIST_STRING) {
            className = stringOf(name);
        }
        if (className.empty()) fail("an object's class has no name");

        if (className == "NSDictionary" || className == "NSMutableDictionary") {
            auto keys = uidList(plist_dict_get_item(node, "NS.keys"), "a dictionary's keys");
            auto values = uidList(plist_dict_get_item(node, "NS.objects"), "a dictionary's values");
            if (keys.size() != values.size()) fail("a dictionary has as many keys as values");
            auto dictionary = std::make_shared<ArchivedDictionary>();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                ArchivedValue key = field(keys[i], depth);
                if (!key.string()) fail("a dictionary key is not a string");
                // Keys and values pair by position. A repeated key keeps its last value, and the
                // map orders entries by key, not as archived.
                dictionary->entries.insert_or_assign(*key.string(), field(values[i], depth));
            }
            return {std::shared_ptr<const ArchivedDictionary>(std::move(dictionary))};
        }
        // Sets become arrays too, in stored order and with any duplicates kept.
        if (className == "NSArray" || className == "NSMutableArray" || className == "NSSet" ||
            className == "NSMutableSet" || className == "NSOrderedSet" || className == "NSMutableOrderedSet") {
            auto items = uidList(plist_dict_get_item(node, "NS.objects"), "a list's values");
            auto array = std::make_shared<ArchivedArray>();
            array->reserve(items.size());
            for (plist_t item : items) array->push_back(field(item, depth));
            return {std::shared_ptr<const ArchivedArray>(std::move(array))};
        }
        if (className == "NSString" || className == "NSMutableString") {
            plist_t text = plist_dict_get_item(node, "NS.string");
            if (!text || plist_get_node_type(text) != PLIST_STRING) fail("a string object has no text");
            return {stringOf(text)};
        }
        if (className == "NSDate") {
            plist_t time = plist_dict_get_item(node, "NS.time");
            if (!time || (plist_get_node_type(time) != PLIST_REAL && plist_get_node_type(time) != PLIST_UINT)) {
                fail("a date has no time");
            }
            // Going through scalar() and number() lets integer and real times share one path; a
            // time of 0 gives 978307200.
            auto seconds = scalar(time, "a date").number();
            return {ArchivedDate{referenceDateSince1970 + seconds.value_or(0)}};
        }
        if (className == "NSData" || className == "NSMutableData") {
            plist_t bytes = plist_dict_get_item(node, "NS.data");
            if (!bytes || plist_get_node_type(bytes) != PLIST_DATA) fail("a data object has no bytes");
            return scalar(bytes, "data");
        }
        if (className == "NSNull") return {ArchivedNull{}};

        auto archived = std::make_shared<ArchivedObject>();
        archived->className = className;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            // A null key marks the end of the dictionary; any other key is a heap copy, freed in
            // each round.
            if (!key) break;
            std::string name = key;
            std::free(key);
            if (name == "$class") continue;
            // The iterator is a plain heap block without an owner, so it must be freed here before
            // an exception from a nested decode travels on.
            try {
                archived->fields.entries.insert_or_assign(name, field(value, depth));
            } catch (...) {
                std::free(iterator);
                throw;
            }
        }
        std::free(iterator);
        return {std::shared_ptr<const ArchivedObject>(std::move(archived))};
    }

    plist_t objects_;
    const KeyedUnarchiver::Limits& limits_;
    std::uint32_t count_ = 0;
    std::size_t decoded_ = 0;
    std::set<std::uint64_t> onPath_;
};

}  // namespace

// The pointer leads into entries and is valid only while this dictionary lives.
const ArchivedValue* ArchivedDictionary::find(const std::string& key) const {
    auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
}

const std::string* ArchivedDictionary::string(const std::string& key) const {
    const ArchivedValue* value = find(key);
    return value ? value->string() : nullptr;
}

const ArchivedArray* ArchivedDictionary::array(const std::string& key) const {
    const ArchivedValue* value = find(key);
    return value ? value->array() : nullptr;
}

// A boolean is an alternative of its own and gives nullopt. Integers beyond 2^53 may be rounded.
std::optional<double> ArchivedValue::number() const {
    if (auto* integer = std::get_if<std::int64_t>(&storage)) return static_cast<double>(*integer);
    if (auto* real = std::get_if<double>(&storage)) return *real;
    return std::nullopt;
}

// The result is borrowed: keep this value or a copy of it alive while using it.
const ArchivedArray* ArchivedValue::array() const {
    auto* held = std::get_if<std::shared_ptr<const ArchivedArray>>(&storage);
    return held ? held->get() : nullptr;
}

const ArchivedDictionary* ArchivedValue::dictionary() const {
    auto* held = std::get_if<std::shared_ptr<const ArchivedDictionary>>(&storage);
    return held ? held->get() : nullptr;
}

const ArchivedObject* ArchivedValue::object() const {
    auto* held = std::get_if<std::shared_ptr<const ArchivedObject>>(&storage);
    return held ? held->get() : nullptr;
}

ArchivedValue KeyedUnarchiver::decodeRoot(std::span<const std::uint8_t> propertyList, const Limits& limits) {
    if (propertyList.size() > limits.maxBytes) fail("it is too large");
    if (propertyList.size() < 8) fail("it is not a property list");
    PlistTree tree;
    plist_from_memory(reinterpret_cast<const char*>(propertyList.data()), static_cast<std::uint32_t>(propertyList.size()),
                      &tree.node);
    // A failed parse is recognised by the node still being null.
    if (!tree.node) fail("it is not a property list");
    if (plist_get_node_type(tree.node) != PLIST_DICT) fail("it is not a keyed archive");
    // A missing "$archiver" is accepted; only a different one is refused.
    if (plist_t archiver = plist_dict_get_item(tree.node, "$archiver");
        archiver && (plist_get_node_type(archiver) != PLIST_STRING || stringOf(archiver) != "NSKeyedArchiver")) {
        fail("it was written by another archiver");
    }
    plist_t objects = plist_dict_get_item(tree.node, "$objects");
    plist_t top = plist_dict_get_item(tree.node, "$top");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top || plist_get_node_type(top) != PLIST_DICT) {
        fail("it is not a keyed archive");
    }
    plist_t root = plist_dict_get_item(top, "root");
    if (!root || plist_get_node_type(root) != PLIST_UID) fail("it has no root object");
    std::uint64_t rootIndex = 0;
    plist_get_uid_val(root, &rootIndex);
    Decoder decoder(objects, limits);
    // The value holds copies of all text and bytes, so it stays valid after the tree is freed on
    // return.
    return decoder.reference(rootIndex, 0);
}

}  // namespace foundation
