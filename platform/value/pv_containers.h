// Arrays, sets and dictionaries.
//
// Containers take caller-given callbacks for their elements (keys and values for a
// dictionary). A null callback pointer means the element is not retained, released, compared
// (pointer identity is used) or hashed (the pointer is the hash). The kPVType... callbacks are
// for value objects: retain on insertion, release on removal, value equality and hash.
//
// Immutable containers are made in one call from buffers; mutable ones grow. Sets and
// dictionaries keep insertion order for traversal, and their traversal order is the order
// in which they were built. Containers hold no null element unless their callbacks allow it
// (the kPVType callbacks do not: a null element is skipped when a container is made from a
// buffer, and adding null does nothing).
#pragma once

#include "platform/value/pv_base.h"

using PVRetainCallBack = const void* (*)(const void* value);
using PVReleaseCallBack = void (*)(const void* value);
using PVCopyDescriptionCallBack = const PVString* (*)(const void* value);
using PVEqualCallBack = bool (*)(const void* a, const void* b);
using PVHashCallBack = PVHashCode (*)(const void* value);

struct PVArrayCallBacks {
  PVIndex version;  // 0
  PVRetainCallBack retain;
  PVReleaseCallBack release;
  PVCopyDescriptionCallBack copyDescription;
  PVEqualCallBack equal;
};
struct PVSetCallBacks {
  PVIndex version;  // 0
  PVRetainCallBack retain;
  PVReleaseCallBack release;
  PVCopyDescriptionCallBack copyDescription;
  PVEqualCallBack equal;
  PVHashCallBack hash;
};
using PVDictionaryKeyCallBacks = PVSetCallBacks;
using PVDictionaryValueCallBacks = PVArrayCallBacks;

extern const PVArrayCallBacks kPVTypeArrayCallBacks;
extern const PVSetCallBacks kPVTypeSetCallBacks;
extern const PVDictionaryKeyCallBacks kPVTypeDictionaryKeyCallBacks;
extern const PVDictionaryValueCallBacks kPVTypeDictionaryValueCallBacks;

using PVArrayApplierFunction = void (*)(const void* value, void* context);
using PVSetApplierFunction = void (*)(const void* value, void* context);
using PVDictionaryApplierFunction = void (*)(const void* key, const void* value, void* context);

// ---- arrays ----
// callBacks null means kPVTypeArrayCallBacks.
const PVArray* PVArrayCreate(const void* const* values, PVIndex count,
                             const PVArrayCallBacks* callBacks);
// With kPVTypeArrayCallBacks, taking over the caller's reference to each element instead of
// taking one of its own: what a decoder that holds a new reference to each element makes.
// Every reference passed is the array's or released, whatever the result (null skipped).
const PVArray* PVArrayCreateAdoptingValues(const void* const* values, PVIndex count);
PVArray* PVArrayCreateMutable(PVIndex capacity, const PVArrayCallBacks* callBacks);
PVIndex PVArrayGetCount(const PVArray* array);
// Null for an index out of range.
const void* PVArrayGetValueAtIndex(const PVArray* array, PVIndex index);
// Copies the elements of range (which must lie within the array) to values; nothing otherwise.
void PVArrayGetValues(const PVArray* array, PVRange range, const void** values);
void PVArrayApplyFunction(const PVArray* array, PVRange range, PVArrayApplierFunction applier,
                          void* context);
bool PVArrayContainsValue(const PVArray* array, PVRange range, const void* value);
void PVArrayAppendValue(PVArray* array, const void* value);  // mutable only

// ---- sets ----
// callBacks null means kPVTypeSetCallBacks. A value equal to one already present is not added
// again.
const PVSet* PVSetCreate(const void* const* values, PVIndex count, const PVSetCallBacks* callBacks);
// With kPVTypeSetCallBacks, taking over the caller's references as PVArrayCreateAdoptingValues
// does; a member not kept (equal to one before it) is released.
const PVSet* PVSetCreateAdoptingValues(const void* const* values, PVIndex count);
PVSet* PVSetCreateMutable(PVIndex capacity, const PVSetCallBacks* callBacks);
PVIndex PVSetGetCount(const PVSet* set);
bool PVSetContainsValue(const PVSet* set, const void* value);
// The stored member equal to value, or null.
const void* PVSetGetValue(const PVSet* set, const void* value);
void PVSetAddValue(PVSet* set, const void* value);  // mutable only; never replaces
void PVSetGetValues(const PVSet* set, const void** values);  // PVSetGetCount slots
void PVSetApplyFunction(const PVSet* set, PVSetApplierFunction applier, void* context);

// ---- dictionaries ----
// Null callbacks mean the kPVType ones. With two equal keys in the buffers, the first pair wins.
const PVDictionary* PVDictionaryCreate(const void* const* keys, const void* const* values,
                                       PVIndex count, const PVDictionaryKeyCallBacks* keyCallBacks,
                                       const PVDictionaryValueCallBacks* valueCallBacks);
// With the kPVType callbacks, taking over the caller's reference to each key and value as
// PVArrayCreateAdoptingValues does; a pair not kept (its key equal to one before it) is released.
const PVDictionary* PVDictionaryCreateAdoptingPairs(const void* const* keys,
                                                    const void* const* values, PVIndex count);
PVDictionary* PVDictionaryCreateMutable(PVIndex capacity,
                                        const PVDictionaryKeyCallBacks* keyCallBacks,
                                        const PVDictionaryValueCallBacks* valueCallBacks);
PVIndex PVDictionaryGetCount(const PVDictionary* dictionary);
const void* PVDictionaryGetValue(const PVDictionary* dictionary,
                                 const void* key);  // null when absent
bool PVDictionaryGetValueIfPresent(const PVDictionary* dictionary, const void* key,
                                   const void** value);
bool PVDictionaryContainsKey(const PVDictionary* dictionary, const void* key);
// Mutable only. AddValue never replaces an existing pair; SetValue adds or replaces the value
// (the stored key stays).
void PVDictionaryAddValue(PVDictionary* dictionary, const void* key, const void* value);
void PVDictionarySetValue(PVDictionary* dictionary, const void* key, const void* value);
// PVDictionaryGetCount slots each, in traversal order; either pointer may be null.
void PVDictionaryGetKeysAndValues(const PVDictionary* dictionary, const void** keys,
                                  const void** values);
void PVDictionaryApplyFunction(const PVDictionary* dictionary, PVDictionaryApplierFunction applier,
                               void* context);
