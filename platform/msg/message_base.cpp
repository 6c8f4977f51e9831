// CNMessageBase: field storage, accessors, deep copy and comparison.
#include "nuvdbsnap/platform/msg/message_base.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "nuvdbsnap/platform/msg/registry.h"

namespace {

// A function-local static gives one empty string that lives for the whole program, so text() and
// getstringByRef can return a reference to it for a missing or non-string field without it
// dangling.
std::string const& emptyText() {
    static std::string const empty;
    return empty;
}

// Deep copy of one field: the key, tag and field id are kept and the value is rebuilt per kind.
// Sub-messages and lists are cloned, so the copy shares no owned value with the source, and a null
// object or list stays null.
nuvmsg::Field copyField(nuvmsg::Field const& from) {
    nuvmsg::Field to(from.a, from.b, from.tagId, from.fieldId);
    switch (from.kind) {
        case nuvmsg::Field::kInt64: to.setInt(from.intValue()); break;
        case nuvmsg::Field::kString: to.setText(from.text()); break;
        case nuvmsg::Field::kObject:
            to.setObject(from.object() != nullptr ? from.object()->clone() : nullptr);
            break;
        case nuvmsg::Field::kList:
            to.setList(from.list() != nullptr ? from.list()->clone() : nullptr);
            break;
        case nuvmsg::Field::kStringList: to.setStrings(*from.strings()); break;
    }
    return to;
}

// Orders fields by a, then by b. The field array is kept sorted by this rule, and every
// lower_bound in this file relies on that.
bool keyLess(nuvmsg::Field const& field, std::pair<short, short> key) {
    return field.a < key.first || (field.a == key.first && field.b < key.second);
}

char kindLetter(nuvmsg::Field::Kind kind) {
    switch (kind) {
        case nuvmsg::Field::kInt64: return 'i';
        case nuvmsg::Field::kString: return 's';
        case nuvmsg::Field::kObject: return 'o';
        case nuvmsg::Field::kList: return 'l';
        case nuvmsg::Field::kStringList: return 't';  // never a kind the type table fixes
    }
    return '?';
}

// Fields match only when key, kind, tag and field id agree and the values are equal. Two null
// objects are equal but one null object is not. A null list counts as size zero, so it equals an
// empty list.
bool sameField(nuvmsg::Field const& x, nuvmsg::Field const& y) {
    if (x.a != y.a || x.b != y.b || x.kind != y.kind || x.tagId != y.tagId || x.fieldId != y.fieldId) return false;
    switch (x.kind) {
        case nuvmsg::Field::kInt64: return x.intValue() == y.intValue();
        case nuvmsg::Field::kString: return x.text() == y.text();
        case nuvmsg::Field::kObject:
            if (!x.object() || !y.object()) return !x.object() && !y.object();
            return *x.object() == *y.object();
        case nuvmsg::Field::kList: {
            std::size_t const xs = x.list() ? x.list()->size() : 0;
            std::size_t const ys = y.list() ? y.list()->size() : 0;
            if (xs != ys) return false;
            for (std::size_t i = 0; i < xs; ++i) {
                if (x.list()->at(i) != y.list()->at(i)) return false;
            }
            return true;
        }
        case nuvmsg::Field::kStringList: return *x.strings() == *y.strings();
    }
    return false;
}

}  // namespace

// ---- one field ----------------------------------------------------------------------

namespace nuvmsg {

// The moved-from field is left as an integer zero, so its own release or destructor frees nothing
// that now belongs to this one.
Field::Field(Field&& other) noexcept
    : a(other.a), b(other.b), kind(other.kind), tagId(other.tagId), fieldId(other.fieldId), m_value(other.m_value) {
    other.kind = kInt64;
    other.m_value.number = 0;
}

Field& Field::operator=(Field&& other) noexcept {
    if (this != &other) {
        // The value this field held is freed before it takes over other's. The self-check above
        // keeps it from freeing the value it is about to take.
        release();
        a = other.a;
        b = other.b;
        kind = other.kind;
        tagId = other.tagId;
        fieldId = other.fieldId;
        m_value = other.m_value;
        other.kind = kInt64;
        other.m_value.number = 0;
    }
    return *this;
}

// After freeing, the field is reset to integer zero, so a second release is harmless.
void Field::release() noexcept {
    switch (kind) {
        case kInt64: break;
        case kString: Unmake(m_value.text); break;
        case kObject: delete m_value.object; break;
        case kList: delete m_value.list; break;
        case kStringList: Unmake(m_value.strings); break;
    }
    kind = kInt64;
    m_value.number = 0;
}

// A field of any other kind reads as empty text rather than failing.
std::string const& Field::text() const { return kind == kString ? *m_value.text : emptyText(); }

void Field::replace(Kind newKind, Value newValue) noexcept {
    // The old value is released after the new one is in: it may own what the
    // new one was made from.
    Field gone;
    // gone takes the old kind and value, so they are freed only when gone leaves scope at the end
    // of this call.
    gone.kind = kind;
    gone.m_value = m_value;
    kind = newKind;
    m_value = newValue;
}

void Field::setInt(std::int64_t value) {
    Value v;
    v.number = value;
    replace(kInt64, v);
}

void Field::setText(std::string value, Arena* arena) {
    Value v;
    v.text = MakeIn<std::string>(arena, std::move(value));
    replace(kString, v);
}

// Ownership leaves the unique_ptr here; from now on the field frees the object in release().
void Field::setObject(std::unique_ptr<CNMessageBase> object) {
    Value v;
    v.object = object.release();
    replace(kObject, v);
}

// A null list is allowed and is stored as such.
void Field::setList(std::unique_ptr<ListBase> list) {
    Value v;
    v.list = list.release();
    replace(kList, v);
}

void Field::setStrings(std::vector<std::string> strings, Arena* arena) {
    Value v;
    v.strings = MakeIn<std::vector<std::string>>(arena, std::move(strings));
    replace(kStringList, v);
}

}  // namespace nuvmsg

// m_rows is null for a family and number the type table does not list, and the tag then comes from
// nuvMsgDerivedTag instead of the table.
CNMessageBase::CNMessageBase(int family, int number)
    : m_family(family), m_number(number), m_rows(CNMessageRegistry::rowsOf(family, number)) {
    m_tagId = m_rows != nullptr ? m_rows->type->tagId : nuvMsgDerivedTag(family, number);
}

// m_arena is not taken from other. Each field goes through copyField, so sub-messages and lists
// are cloned and nothing is shared with other.
CNMessageBase::CNMessageBase(CNMessageBase const& other)
    : m_family(other.m_family),
      m_number(other.m_number),
      m_tagId(other.m_tagId),
      m_xmlWriteFlag(other.m_xmlWriteFlag),
      m_rows(other.m_rows) {
    // The fields are copied in other's order, so the copy stays sorted by key.
    m_fields.reserve(other.m_fields.size());
    for (auto const& field : other.m_fields) m_fields.push_back(copyField(field));
}

CNMessageBase::CNMessageBase(CNMessageBase&& other) noexcept
    : m_family(other.m_family),
      m_number(other.m_number),
      m_tagId(other.m_tagId),
      m_xmlWriteFlag(other.m_xmlWriteFlag),
      m_rows(other.m_rows),
      m_fields(std::move(other.m_fields)),
      m_arena(other.m_arena) {
    // Moving a vector carries its allocator, so swapping in a default-built array gives other one
    // with the heap allocator. Other's arena reference passes to this message without a Retain,
    // which is why other's pointer is cleared.
    nuvmsg::Fields().swap(other.m_fields);   // with the heap's allocator: other holds no arena now
    other.m_arena = nullptr;
}

// Copy assignment builds the copy before touching this message, so if building it throws, this
// message is left as it was.
CNMessageBase& CNMessageBase::operator=(CNMessageBase const& other) {
    if (this != &other) {
        CNMessageBase copy(other);  // built whole first: other may live inside this message
        *this = std::move(copy);
    }
    return *this;
}

// The arena reference moves with the fields. The old arena is released only after the old fields
// are destroyed at the end of the inner block, since their storage may be in it.
CNMessageBase& CNMessageBase::operator=(CNMessageBase&& other) noexcept {
    if (this != &other) {
        m_family = other.m_family;
        m_number = other.m_number;
        m_tagId = other.m_tagId;
        m_xmlWriteFlag = other.m_xmlWriteFlag;
        m_rows = other.m_rows;
        // Keep our old fields (and the arena they may come from) until the
        // move is done: other may be one of them.
        nuvmsg::Arena* const oldArena = m_arena;
        {
            nuvmsg::Fields old;
            old.swap(m_fields);
            m_fields = std::move(other.m_fields);
            // This leaves other with an empty heap-allocated array, as in the move constructor.
            nuvmsg::Fields().swap(other.m_fields);
            m_arena = other.m_arena;
            other.m_arena = nullptr;
        }
        if (oldArena != nullptr) oldArena->Release();
    }
    return *this;
}

// An arena that does not Serve counts as none. The new arena is retained before the old one is
// released, and every field is moved into an array whose allocator uses the new arena. For
// example, moving from arena A to null puts the fields in a heap array, frees A's array, then
// releases A.
void CNMessageBase::useArena(nuvmsg::Arena* arena) {
    if (arena != nullptr && !arena->Serves()) arena = nullptr;
    if (arena == m_arena) return;
    if (arena != nullptr) arena->Retain();
    nuvmsg::Arena* const oldArena = m_arena;
    m_arena = arena;
    // The field array's allocator follows: the fields move to an array of it.
    nuvmsg::Fields moved{nuvmsg::Allocator<nuvmsg::Field>(m_arena)};
    if (!m_fields.empty()) {
        moved.reserve(m_fields.size());
        for (nuvmsg::Field& field : m_fields) moved.push_back(std::move(field));
    }
    m_fields.swap(moved);
    moved = nuvmsg::Fields();   // the old array goes before the arena it may come from
    if (oldArena != nullptr) oldArena->Release();
}

CNMessageBase::~CNMessageBase() {
    m_fields = nuvmsg::Fields();   // what the fields own goes before the arena is let go of
    if (m_arena != nullptr) m_arena->Release();
}

// A type missing from the table gets a name built from its numbers; family 7, number 12 gives
// "CNMessage(7,12)". The 64 bytes are enough for two ints.
std::string CNMessageBase::getTagName() const {
    if (m_rows != nullptr) return m_rows->type->name;
    char name[64];
    std::snprintf(name, sizeof name, "CNMessage(%d,%d)", m_family, m_number);
    return name;
}

// The registry makes an object of the class registered for this family and number, or a plain
// CNMessageBase, and copy assignment then fills it. The clone is made without an arena.
std::unique_ptr<CNMessageBase> CNMessageBase::clone() const {
    std::unique_ptr<CNMessageBase> copy(CNMessageRegistry::create(m_family, m_number));
    *copy = *this;
    return copy;
}

// m_tagId and m_rows are not compared. Both arrays are sorted by key, so comparing them position
// by position compares the same keys.
bool CNMessageBase::operator==(CNMessageBase const& other) const {
    if (m_family != other.m_family || m_number != other.m_number || m_xmlWriteFlag != other.m_xmlWriteFlag)
        return false;
    if (m_fields.size() != other.m_fields.size()) return false;
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        if (!sameField(m_fields[i], other.m_fields[i])) return false;
    }
    return true;
}

// ---- lookups --------------------------------------------------------------------

nuvmsg::Field const* CNMessageBase::find(short a) const {
    // Searching for (a, SHRT_MIN) lands on the first field with that a, whatever its b. With
    // fields (3,1), (3,5), (4,0), find(3) gives (3,1).
    auto it = std::lower_bound(m_fields.begin(), m_fields.end(), std::make_pair(a, static_cast<short>(SHRT_MIN)),
                               keyLess);
    if (it == m_fields.end() || it->a != a) return nullptr;
    return &*it;
}

// An exact key wins; otherwise any field with the same a stands in. With only (3,5) stored,
// find(3,9) returns (3,5).
nuvmsg::Field const* CNMessageBase::find(short a, short b) const {
    if (nuvmsg::Field const* field = exact(a, b)) return field;
    return find(a);
}

nuvmsg::Field const* CNMessageBase::exact(short a, short b) const {
    auto it = std::lower_bound(m_fields.begin(), m_fields.end(), std::make_pair(a, b), keyLess);
    return (it != m_fields.end() && it->a == a && it->b == b) ? &*it : nullptr;
}

// The non-const form reuses the const lookup. The cast is sound because this object is itself
// non-const.
nuvmsg::Field* CNMessageBase::exact(short a, short b) {
    return const_cast<nuvmsg::Field*>(static_cast<CNMessageBase const*>(this)->exact(a, b));
}

// Inserts or replaces by key and returns a reference into the array. That reference stays valid
// only until the array next changes size.
nuvmsg::Field& CNMessageBase::put(nuvmsg::Field field) {
    auto const key = std::make_pair(field.a, field.b);
    // Fields mostly come in key order: then the new one goes at the end.
    auto it = m_fields.empty() || keyLess(m_fields.back(), key)
                  ? m_fields.end()
                  : std::lower_bound(m_fields.begin(), m_fields.end(), key, keyLess);
    if (it != m_fields.end() && it->a == field.a && it->b == field.b) {
        // The old field may own what the new one came from: it goes after the swap.
        nuvmsg::Field old(std::move(*it));
        *it = std::move(field);
        return *it;
    }
    // The position is kept as an index because swapping in a reserved array below would invalidate
    // the iterator.
    std::size_t const at = static_cast<std::size_t>(it - m_fields.begin());
    // mostFields is a per-type hint shared by all messages of the type. Relaxed atomics suffice
    // because a lost or stale update only changes how much is reserved.
    std::size_t const most = m_rows != nullptr ? m_rows->mostFields.load(std::memory_order_relaxed) : 0;
    // Room for as many fields as a message of the type held at most (two for
    // a type not seen with any yet): a message that holds one field takes one.
    if (m_fields.capacity() == 0) {
        nuvmsg::Fields room{nuvmsg::Allocator<nuvmsg::Field>(m_arena)};
        room.reserve(most != 0 ? most : 2);
        m_fields.swap(room);   // both empty: nothing else moves
    }
    nuvmsg::Field& stored = *m_fields.insert(m_fields.begin() + static_cast<std::ptrdiff_t>(at), std::move(field));
    // The hint only rises, and only while the count fits the kept limit. With most at 3, inserting
    // a fourth field stores 4.
    if (m_rows != nullptr && m_fields.size() > most && m_fields.size() <= CNMessageTypeRows::kMostFieldsKept)
        m_rows->mostFields.store(static_cast<std::uint8_t>(m_fields.size()), std::memory_order_relaxed);
    return stored;
}

// Erasing a key that is not present does nothing.
void CNMessageBase::erase(short a, short b) {
    auto it = std::lower_bound(m_fields.begin(), m_fields.end(), std::make_pair(a, b), keyLess);
    if (it != m_fields.end() && it->a == a && it->b == b) {
        nuvmsg::Field gone(std::move(*it));   // destroyed once the vector is consistent again
        m_fields.erase(it);
    }
}

// Returns -1 when tagId is given and is not this message's tag, or when the table describes (a, b)
// with another field id or kind. A fieldId of 0 means any, and storedFieldId then comes from the
// table. When the table has no row for (a, b), any kind is accepted and the caller's fieldId is
// kept.
int CNMessageBase::checkWrite(short a, short b, unsigned long tagId, unsigned fieldId, nuvmsg::Field::Kind kind,
                              std::uint32_t& storedFieldId) const {
    if (tagId != 0 && tagId != m_tagId) return -1;
    storedFieldId = fieldId;
    if (CNMessageFieldInfo const* info = CNMessageRegistry::findField(m_rows, a, b)) {
        if (fieldId != 0 && fieldId != info->fieldId) return -1;
        if (info->kind != kindLetter(kind)) return -1;
        storedFieldId = info->fieldId;
    }
    return 0;
}

// ---- 64-bit integers -----------------------------------------------------------

int CNMessageBase::setint64(short a, short b, std::int64_t value, unsigned long tagId, unsigned fieldId) {
    std::uint32_t stored = 0;
    // A refused write leaves the message unchanged.
    if (checkWrite(a, b, tagId, fieldId, nuvmsg::Field::kInt64, stored) != 0) return -1;
    nuvmsg::Field field(a, b, static_cast<std::uint32_t>(tagId), stored);
    field.setInt(value);
    put(std::move(field));
    return 0;
}

// A missing field reads as 0, the same as a stored 0; isSet tells them apart.
std::int64_t CNMessageBase::getint64(short a) const {
    nuvmsg::Field const* field = find(a);
    return field != nullptr ? field->intValue() : 0;
}

std::int64_t CNMessageBase::getint64(short a, short b) const {
    nuvmsg::Field const* field = find(a, b);
    return field != nullptr ? field->intValue() : 0;
}

// Tag and field id are accepted and ignored on reads.
std::int64_t CNMessageBase::getint64(short a, unsigned long, unsigned) const { return getint64(a); }

std::int64_t CNMessageBase::getint64(short a, short b, unsigned long, unsigned) const { return getint64(a, b); }

// ---- texts ------------------------------------------------------------------------

int CNMessageBase::setstring(short a, short b, std::string const& value, unsigned long tagId, unsigned fieldId) {
    std::uint32_t stored = 0;
    if (checkWrite(a, b, tagId, fieldId, nuvmsg::Field::kString, stored) != 0) return -1;
    nuvmsg::Field field(a, b, static_cast<std::uint32_t>(tagId), stored);
    // The text is placed with this message's arena.
    field.setText(value, m_arena);
    put(std::move(field));
    return 0;
}

int CNMessageBase::setstring(short a, short b, char const* value, unsigned long tagId, unsigned fieldId) {
    // A null pointer is stored as empty text.
    return setstring(a, b, std::string(value != nullptr ? value : ""), tagId, fieldId);
}

std::string CNMessageBase::getstring(short a) const { return getstringByRef(a); }
std::string CNMessageBase::getstring(short a, short b) const { return getstringByRef(a, b); }
std::string CNMessageBase::getstring(short a, unsigned long, unsigned) const { return getstringByRef(a); }
std::string CNMessageBase::getstring(short a, short b, unsigned long, unsigned) const {
    return getstringByRef(a, b);
}

// The reference stays valid only until that field is replaced or erased or the message is
// destroyed. A missing field gives the shared empty string.
std::string const& CNMessageBase::getstringByRef(short a) const {
    nuvmsg::Field const* field = find(a);
    return field != nullptr ? field->text() : emptyText();
}

std::string const& CNMessageBase::getstringByRef(short a, short b) const {
    nuvmsg::Field const* field = find(a, b);
    return field != nullptr ? field->text() : emptyText();
}

std::string const& CNMessageBase::getstringByRef(short a, unsigned long, unsigned) const {
    return getstringByRef(a);
}

std::string const& CNMessageBase::getstringByRef(short a, short b, unsigned long, unsigned) const {
    return getstringByRef(a, b);
}

// ---- presence -----------------------------------------------------------------------

bool CNMessageBase::isSet(short a) const { return find(a) != nullptr; }
// Because this goes through find(a, b), it is also true when only another b under the same a is
// stored.
bool CNMessageBase::isSet(short a, short b) const { return find(a, b) != nullptr; }
bool CNMessageBase::isSet(short a, short b, unsigned long, unsigned) const { return isSet(a, b); }

// ---- sub-messages ---------------------------------------------------------------------

CNMessageBase* CNMessageBase::storeObject(short a, short b, unsigned long tagId, std::uint32_t fieldId,
                                          std::unique_ptr<CNMessageBase> object) {
    // Returns the stored sub-message, which the field owns. The pointer stays valid until that
    // field is replaced or erased.
    nuvmsg::Field field(a, b, static_cast<std::uint32_t>(tagId), fieldId);
    field.setObject(std::move(object));
    return put(std::move(field)).object();
}

CNMessageBase* CNMessageBase::getObjectAccessor(short a, short b, unsigned long tagId, unsigned fieldId,
                                                bool create, int family, int number) {
    // Only an exact key counts here, unlike find(a, b).
    if (nuvmsg::Field* held = exact(a, b)) return held->object();
    // With create false, or a negative family or number, nothing is made.
    if (!create || family < 0 || number < 0) return nullptr;
    std::uint32_t stored = 0;
    if (checkWrite(a, b, tagId, fieldId, nuvmsg::Field::kObject, stored) != 0) return nullptr;
    // The new sub-message is made in this message's arena.
    return storeObject(a, b, tagId, stored,
                       std::unique_ptr<CNMessageBase>(CNMessageRegistry::create(family, number, m_arena)));
}

CNMessageBase* CNMessageBase::getObjectAccessor(short a, short b, bool create, int family, int number) {
    return getObjectAccessor(a, b, 0, 0, create, family, number);
}

CNMessageBase const* CNMessageBase::getObjectAccessor(short a, short b) const {
    nuvmsg::Field const* held = exact(a, b);
    return held != nullptr ? held->object() : nullptr;
}

int CNMessageBase::setObjectAccessor(short a, short b, CNMessageBase const* value, unsigned long tagId,
                                     unsigned fieldId) {
    std::uint32_t stored = 0;
    if (checkWrite(a, b, tagId, fieldId, nuvmsg::Field::kObject, stored) != 0) return -1;
    // A null value erases the field, but only after the tag and id have been checked.
    if (value == nullptr) {
        erase(a, b);
        return 0;
    }
    storeObject(a, b, tagId, stored, value->clone());  // the copy is made before the old field goes
    return 0;
}

int CNMessageBase::setObjectAccessor(short a, short b, CNMessageBase const& value, unsigned long tagId,
                                     unsigned fieldId) {
    return setObjectAccessor(a, b, &value, tagId, fieldId);
}

// ---- lists ------------------------------------------------------------------------------

nuvmsg::Field* CNMessageBase::listSlot(short a, short b, unsigned long tagId, unsigned fieldId, bool create) {
    // A field of another kind at this key gives nullptr rather than being replaced.
    if (nuvmsg::Field* held = exact(a, b)) return held->kind == nuvmsg::Field::kList ? held : nullptr;
    if (!create) return nullptr;
    std::uint32_t stored = 0;
    if (checkWrite(a, b, tagId, fieldId, nuvmsg::Field::kList, stored) != 0) return nullptr;
    nuvmsg::Field field(a, b, static_cast<std::uint32_t>(tagId), stored);
    // A new list slot holds a null list, which sameField counts as empty.
    field.setList(nullptr);
    return &put(std::move(field));
}

std::vector<std::string>* CNMessageBase::stringListSlot(short a, short b, unsigned long tagId, unsigned fieldId,
                                                        bool create) {
    if (nuvmsg::Field* held = exact(a, b)) return held->strings();
    if (!create) return nullptr;
    std::uint32_t stored = 0;
    if (checkWrite(a, b, tagId, fieldId, nuvmsg::Field::kStringList, stored) != 0) return nullptr;
    nuvmsg::Field field(a, b, static_cast<std::uint32_t>(tagId), stored);
    // A new slot holds an empty vector placed with this message's arena.
    field.setStrings({}, m_arena);
    return put(std::move(field)).strings();
}
