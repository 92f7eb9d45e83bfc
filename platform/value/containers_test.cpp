/*
 * Checks how arrays, sets and dictionaries keep, find, order, compare, describe and
 * reference-count their elements. A table of function pointers, kKinds, lets one parameterised
 * suite drive the three kinds through the same steps, on containers built both from a buffer and
 * by adding. Plain tests then cover what belongs to one kind or callback set: array ranges,
 * caller-given callbacks, dictionary replacement. The last group uses the retaining creates as the
 * yardstick for the adopting ones, in contents, order, lookups, retain counts and index placement.
 * The Values vectors hold bare pointers, so some PVRef has to keep the elements alive while they
 * are used.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/value/hash_index_testing.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_scalars.h"
#include "platform/value/pv_string.h"
#include "platform/value/value_test_support.h"

namespace {

using pv_test::Describe;
using pv_test::Str;

using Values = std::vector<const void*>;

// The created reference goes straight into the PVRef, so a number used as a temporary, as in
// Num(i).get() inside a call, lives until the end of that full expression and then goes.
PVRef<const PVNumber> Num(int64_t value) {
  return PVAdopt(PVNumberCreate(kPVNumberSInt64Type, &value));
}

// The context must be a Values; pointers are appended in the order the container visits them,
// without taking references, so the result is valid only while the elements live.
void Collect(const void* value, void* context) { static_cast<Values*>(context)->push_back(value); }
void CollectKey(const void* key, const void*, void* context) {
  static_cast<Values*>(context)->push_back(key);
}

// ---- one suite over the three kinds ----
//
// A dictionary is driven through its keys: each key maps to a value of its own (kValueOf).

struct ContainerKind {
  // Becomes the last part of the generated test names, so it must be unique and hold only
  // characters gtest accepts there.
  const char* name;
  bool keepsDuplicates;  // arrays do; sets and dictionary keys do not
  bool orderMatters;     // for equality
  // Returns a reference the caller owns; the fixture's Make adopts it. The values may include
  // null, which the container itself is expected to deal with.
  const void* (*make)(const Values& values);
  void* (*makeMutable)();
  // Takes an untyped pointer and casts it to the mutable type, so one signature fits the three
  // kinds; it also lets a test hand it an immutable container on purpose.
  void (*add)(void* container, const void* value);
  PVIndex (*count)(const void* container);
  // Looks up by the container's own equality; for a dictionary it also requires the right value
  // under the key.
  bool (*contains)(const void* container, const void* value);
  // Reads the elements through the bulk getter, while apply reads them through the callback walk;
  // tests compare both with one expected list, so the two ways of reading must agree on order.
  Values (*copyOut)(const void* container);
  Values (*apply)(const void* container);
};

// The value a dictionary stores under a key: the key's description as a number of letters.
const void* ValueOf(const void* key) {
  // The static references keep these eight numbers for the whole process, so the function can
  // return a borrowed pointer and dictionaries can come and go without the caller owning any
  // value.
  static PVRef<const PVNumber> sValues[] = {Num(0), Num(1), Num(2), Num(3),
                                            Num(4), Num(5), Num(6), Num(7)};
  // The length wraps at 8 to stay inside the table: "alpha" has 5 letters and gets 5, a
  // nine-letter key would get 1. Equal keys have equal descriptions and so get the same value,
  // which keeps dictionaries of equal keys equal.
  return sValues[Describe(key).size() % 8].get();
}

// Passing nullptr as the callbacks selects the value-object callbacks: elements are retained,
// compared by value, and null is refused. That is not the same as a structure whose functions are
// null, which the identity test below uses.
const ContainerKind kKinds[] = {
    {"array", true, true,
     [](const Values& v) -> const void* {
       return PVArrayCreate(v.data(), PVIndex(v.size()), nullptr);
     },
     []() -> void* { return PVArrayCreateMutable(0, nullptr); },
     [](void* c, const void* v) { PVArrayAppendValue(static_cast<PVArray*>(c), v); },
     [](const void* c) { return PVArrayGetCount(static_cast<const PVArray*>(c)); },
     [](const void* c, const void* v) {
       auto* a = static_cast<const PVArray*>(c);
       // The range is computed from the count, so for a null array, whose count is 0, the search
       // runs over the empty range.
       return PVArrayContainsValue(a, PVRangeMake(0, PVArrayGetCount(a)), v);
     },
     [](const void* c) {
       auto* a = static_cast<const PVArray*>(c);
       // The getter writes through a raw pointer, so the vector must have its full size before the
       // call.
       Values out(size_t(PVArrayGetCount(a)));
       PVArrayGetValues(a, PVRangeMake(0, PVArrayGetCount(a)), out.data());
       return out;
     },
     [](const void* c) {
       auto* a = static_cast<const PVArray*>(c);
       Values out;
       PVArrayApplyFunction(a, PVRangeMake(0, PVArrayGetCount(a)), Collect, &out);
       return out;
     }},
    {"set", false, false,
     [](const Values& v) -> const void* {
       return PVSetCreate(v.data(), PVIndex(v.size()), nullptr);
     },
     []() -> void* { return PVSetCreateMutable(0, nullptr); },
     [](void* c, const void* v) { PVSetAddValue(static_cast<PVSet*>(c), v); },
     [](const void* c) { return PVSetGetCount(static_cast<const PVSet*>(c)); },
     [](const void* c, const void* v) {
       return PVSetContainsValue(static_cast<const PVSet*>(c), v);
     },
     [](const void* c) {
       auto* s = static_cast<const PVSet*>(c);
       Values out(size_t(PVSetGetCount(s)));
       PVSetGetValues(s, out.data());
       return out;
     },
     [](const void* c) {
       Values out;
       PVSetApplyFunction(static_cast<const PVSet*>(c), Collect, &out);
       return out;
     }},
    {"dictionary", false, false,
     [](const Values& v) -> const void* {
       Values values;
       // A null key gets a null value because ValueOf needs a key it can describe; the pair still
       // reaches the create call, which has to skip it.
       for (const void* key : v) values.push_back(key ? ValueOf(key) : nullptr);
       return PVDictionaryCreate(v.data(), values.data(), PVIndex(v.size()), nullptr, nullptr);
     },
     []() -> void* { return PVDictionaryCreateMutable(0, nullptr, nullptr); },
     [](void* c, const void* k) {
       PVDictionaryAddValue(static_cast<PVDictionary*>(c), k, k ? ValueOf(k) : nullptr);
     },
     [](const void* c) { return PVDictionaryGetCount(static_cast<const PVDictionary*>(c)); },
     [](const void* c, const void* k) {
       auto* d = static_cast<const PVDictionary*>(c);
       // The key check comes first and short-circuits, so ValueOf is not asked to describe a null
       // key. A key found with the wrong value counts as not contained, which makes the shared
       // lookups test the values too.
       return PVDictionaryContainsKey(d, k) && PVEqual(PVDictionaryGetValue(d, k), ValueOf(k));
     },
     [](const void* c) {
       auto* d = static_cast<const PVDictionary*>(c);
       Values keys(size_t(PVDictionaryGetCount(d))), values(keys.size());
       PVDictionaryGetKeysAndValues(d, keys.data(), values.data());
       // Keys and values come out in two buffers that must line up by position; a value shifted by
       // one entry would fail here even though the returned keys look right.
       for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(PVEqual(values[i], ValueOf(keys[i])));
       return keys;
     },
     [](const void* c) {
       Values out;
       PVDictionaryApplyFunction(static_cast<const PVDictionary*>(c), CollectKey, &out);
       return out;
     }},
};

// gtest constructs a new fixture for each test and parameter, so the four strings are fresh
// objects and retain counts do not carry over from one test to the next.
class ContainersTest : public testing::TestWithParam<ContainerKind> {
 protected:
  PVRef<const void> Make(const Values& values) const { return PVAdopt(GetParam().make(values)); }
  // Starts from capacity 0 and adds one by one, so growth and duplicate handling go through the
  // mutators rather than the create call that Make uses.
  PVRef<const void> MakeByAdding(const Values& values) const {
    void* container = GetParam().makeMutable();
    for (const void* value : values) GetParam().add(container, value);
    return PVAdopt(static_cast<const void*>(container));
  }
  // Held by the fixture with one reference each, the base that the expected retain counts add to.
  // The lengths 5, 2, 1 and 5 mean that "be" and "c" map to different dictionary values, while
  // "alpha" and "delta" share one.
  PVRef<const PVString> a = Str("alpha"), b = Str("be"), c = Str("c"), d = Str("delta");
};

// Sets and dictionaries are held to insertion order here, not just arrays: the second "be" is
// dropped and the first keeps its place between "alpha" and "c".
TEST_P(ContainersTest, BuiltFromBufferOrByAddingHoldTheSameInOrder) {
  const ContainerKind& kind = GetParam();
  // null is skipped with the value callbacks; a duplicate only where the kind keeps them.
  const Values input = {a.get(), nullptr, b.get(), c.get(), b.get()};
  // Comparing Values compares pointers, so the containers must give back the very objects they
  // were given, not equal ones.
  const Values expected = kind.keepsDuplicates ? Values{a.get(), b.get(), c.get(), b.get()}
                                               : Values{a.get(), b.get(), c.get()};
  for (bool byAdding : {false, true}) {
    SCOPED_TRACE(byAdding ? "mutable" : "immutable");
    PVRef<const void> container = byAdding ? MakeByAdding(input) : Make(input);
    ASSERT_TRUE(container);
    EXPECT_EQ(kind.count(container.get()), PVIndex(expected.size()));
    EXPECT_EQ(kind.copyOut(container.get()), expected);
    EXPECT_EQ(kind.apply(container.get()), expected);
    // Found by value, through an equal object that is not the stored one.
    EXPECT_TRUE(kind.contains(container.get(), Str("be").get()));
    EXPECT_TRUE(kind.contains(container.get(), c.get()));
    EXPECT_FALSE(kind.contains(container.get(), d.get()));
    // The null in the input was skipped, so looking it up must fail rather than match some empty
    // place.
    EXPECT_FALSE(kind.contains(container.get(), nullptr));
  }
}

// The left side is made from a buffer and the right by adding, so equality and hash must depend on
// the contents alone and not on how the storage came about.
TEST_P(ContainersTest, EqualityAndHashAcrossDifferentlyBuiltContainers) {
  const ContainerKind& kind = GetParam();
  PVRef<const PVString> otherA = Str("alpha");
  struct Case {
    const char* name;
    Values left, right;
    bool equal;
  };
  const Case cases[] = {
      {"same_values_other_objects",
       {a.get(), b.get(), c.get()},
       {otherA.get(), b.get(), c.get()},
       true},
      {"reordered", {a.get(), b.get(), c.get()}, {c.get(), a.get(), b.get()}, !kind.orderMatters},
      {"one_more", {a.get(), b.get()}, {a.get(), b.get(), c.get()}, false},
      {"one_different", {a.get(), b.get(), c.get()}, {a.get(), b.get(), d.get()}, false},
      {"both_empty", {}, {}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PVRef<const void> left = Make(test.left);
    PVRef<const void> right = MakeByAdding(test.right);
    EXPECT_EQ(PVEqual(left.get(), right.get()), test.equal);
    // Equality is asked in both directions because a comparison that walks just one side could
    // miss the extra element in "one_more".
    EXPECT_EQ(PVEqual(right.get(), left.get()), test.equal);
    // Equal containers must hash alike, but unequal ones may collide, so nothing is claimed about
    // hashes in the unequal cases.
    if (test.equal) {
      EXPECT_EQ(PVHash(left.get()), PVHash(right.get()));
    }
  }
}

TEST_P(ContainersTest, ReferencesBalanceWhenTheContainerGoes) {
  const ContainerKind& kind = GetParam();
  {
    PVRef<const void> immutable = Make({a.get(), b.get()});
    // The repeated "alpha" separates the kinds: an array takes a second reference to it, while a
    // set or dictionary must leave its count alone when it finds the key present.
    PVRef<const void> mutated = MakeByAdding({a.get(), b.get(), a.get()});
    // Each container holds one reference to each distinct element it kept.
    EXPECT_EQ(PVGetRetainCount(a.get()), kind.keepsDuplicates ? 4 : 3);
    EXPECT_EQ(PVGetRetainCount(b.get()), 3);
  }
  // Both containers went at the end of the block, so the fixture's own reference is the one left;
  // a higher count would mean a leaked reference.
  EXPECT_EQ(PVGetRetainCount(a.get()), 1);
  EXPECT_EQ(PVGetRetainCount(b.get()), 1);
}

TEST_P(ContainersTest, ManyElementsGrowAndStayFindable) {
  const ContainerKind& kind = GetParam();
  // Many doublings of storage and index, and past the size up to which a container made from
  // a buffer is one allocation.
  constexpr int kCount = 70000;
  std::vector<PVRef<const PVNumber>> numbers;
  Values values;
  for (int i = 0; i < kCount; ++i) {
    numbers.push_back(Num(i));
    values.push_back(numbers.back().get());
  }
  PVRef<const void> built = Make(values);
  PVRef<const void> grown = MakeByAdding(values);
  EXPECT_EQ(kind.count(grown.get()), kCount);
  EXPECT_EQ(kind.copyOut(grown.get()), values);
  // The stride probes 15 values, from 0 to 69986, spread over the whole index. Each probe is a new
  // number object, so it must be found by hash and value, not by address.
  for (int i = 0; i < kCount; i += 4999) EXPECT_TRUE(kind.contains(grown.get(), Num(i).get())) << i;
  // The stored numbers run from 0 to 69999, so 70000 is the first one missing.
  EXPECT_FALSE(kind.contains(grown.get(), Num(kCount).get()));
  EXPECT_TRUE(PVEqual(built.get(), grown.get()));
  EXPECT_EQ(PVHash(built.get()), PVHash(grown.get()));

  // A large buffer of a few values repeated.
  Values repeated;
  // The buffer's count is above kMaxInlineEntries while a set or dictionary keeps three entries,
  // so the number given and the number kept lie far apart.
  for (int i = 0; i < kCount; ++i) repeated.push_back(values[size_t(i % 3)]);
  PVRef<const void> few = Make(repeated);
  EXPECT_EQ(kind.count(few.get()), kind.keepsDuplicates ? kCount : 3);
  EXPECT_TRUE(kind.contains(few.get(), values[2]));
}

TEST_P(ContainersTest, RejectsBadCountsAndWorksOnNull) {
  const ContainerKind& kind = GetParam();
  // A null container reads as an empty one: count 0, nothing contained, no callback made.
  EXPECT_EQ(kind.count(nullptr), 0);
  EXPECT_FALSE(kind.contains(nullptr, a.get()));
  EXPECT_TRUE(kind.apply(nullptr).empty());
  // A count with no buffer behind it makes nothing.
  const void* const* noBuffer = nullptr;
  EXPECT_EQ(PVArrayCreate(noBuffer, 3, nullptr), nullptr);
  EXPECT_EQ(PVSetCreate(noBuffer, -1, nullptr), nullptr);
  EXPECT_EQ(PVDictionaryCreate(noBuffer, noBuffer, 2, nullptr, nullptr), nullptr);
  // Mutators refuse immutable containers.
  PVRef<const void> immutable = Make({a.get()});
  // The const_cast satisfies the signature only; the object is still an immutable container, and
  // the mutator has to recognise that at run time and leave the count at 1.
  kind.add(const_cast<void*>(immutable.get()), b.get());
  EXPECT_EQ(kind.count(immutable.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContainersTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<ContainerKind>& kind) {
                           // The name is returned to gtest as the parameter's suffix, so a failure
                           // reads "array", "set" or "dictionary" instead of an index.
                           return kind.param.name;
                         });

// ---- descriptions ----

TEST(ContainerDescriptionTest, ShowsElementsThroughTheirDescriptions) {
  PVRef<const PVString> x = Str("x"), y = Str("y");
  PVRef<const PVNumber> one = Num(1), two = Num(2);
  const void* inner[] = {y.get()};
  PVRef<const PVArray> innerArray = PVAdopt(PVArrayCreate(inner, 1, nullptr));
  const void* outer[] = {x.get(), one.get(), innerArray.get()};
  // Mixes a string, a number and a nested array, so the description has to go through each
  // element's own type; the inner array shows up with its own parentheses.
  PVRef<const PVArray> array = PVAdopt(PVArrayCreate(outer, 3, nullptr));
  const void* members[] = {x.get(), y.get()};
  PVRef<const PVSet> set = PVAdopt(PVSetCreate(members, 2, nullptr));
  const void* values[] = {one.get(), two.get()};
  PVRef<const PVDictionary> dictionary =
      PVAdopt(PVDictionaryCreate(members, values, 2, nullptr, nullptr));
  PVRef<const PVArray> empty = PVAdopt(PVArrayCreate(nullptr, 0, nullptr));

  EXPECT_EQ(Describe(array.get()), "(x, 1, (y))");
  // The exact text can be expected because sets and dictionaries describe their members in
  // insertion order.
  EXPECT_EQ(Describe(set.get()), "{x, y}");
  EXPECT_EQ(Describe(dictionary.get()), "{x = 1; y = 2}");
  EXPECT_EQ(Describe(empty.get()), "()");
}

// An array may hold itself when its callbacks take no reference (else it could never go).
TEST(ContainerDescriptionTest, AnArrayHoldingItselfDescribesHashesAndComparesInBoundedTime) {
  // With no retain function, holding itself adds no reference, so the array's count can still fall
  // to zero when its PVRef goes. Description and equality stay the value ones, so both do descend
  // into the element.
  const PVArrayCallBacks byValueNoRetain = {0, nullptr, nullptr, PVCopyDescription, PVEqual};
  PVRef<PVArray> self = PVAdopt(PVArrayCreateMutable(0, &byValueNoRetain));
  PVRef<PVArray> twin = PVAdopt(PVArrayCreateMutable(0, &byValueNoRetain));
  PVArrayAppendValue(self.get(), self.get());
  PVArrayAppendValue(twin.get(), twin.get());

  const std::string text = Describe(self.get());
  EXPECT_EQ(text.substr(0, 3), "(((");
  // Each level opens a parenthesis and describes the same array again until the nesting passes
  // kMaxDescribedDepth, 32; that level gives "..." and its parent therefore reads "(...)".
  EXPECT_NE(text.find("(...)"), std::string::npos) << text;
  EXPECT_EQ(PVHash(self.get()), PVHash(twin.get()));  // one element, a container of count 1
  // Identity settles this at once, without descending.
  EXPECT_TRUE(PVEqual(self.get(), self.get()));
  // The two arrays differ in address at each level, so comparing their elements compares the same
  // pair again. Past kMaxCompareDepth, 1024, the answer is unequal, and that result comes back up
  // through all the levels.
  EXPECT_FALSE(PVEqual(self.get(), twin.get()));  // the comparison ends at the depth bound
}

// ---- arrays ----

TEST(ArrayTest, RangesOutsideTheArrayDoNothing) {
  PVRef<const PVString> a = Str("a"), b = Str("b"), c = Str("c");
  const void* values[] = {a.get(), b.get(), c.get()};
  PVRef<const PVArray> array = PVAdopt(PVArrayCreate(values, 3, nullptr));
  struct Case {
    PVRange range;
    bool inside;
  };
  // The array holds three elements, so {3, 0} is an empty range at its very end and allowed, while
  // {4, 0} starts past the end and {2, 2} would reach index 3. For {1, INT64_MAX} the sum of
  // location and length overflows, so the bounds have to be checked without adding them.
  const Case cases[] = {{{0, 3}, true},   {{1, 2}, true},         {{3, 0}, true},
                        {{2, 2}, false},  {{-1, 1}, false},       {{4, 0}, false},
                        {{0, -1}, false}, {{1, INT64_MAX}, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.range.location << "+" << test.range.length);
    // The address of the test case cannot be an element, so a slot still holding it was not
    // written.
    const void* sentinel = &test;
    // Four slots, one more than the array's count, give the output room beyond the largest valid
    // range.
    Values out(4, sentinel);
    PVArrayGetValues(array.get(), test.range, out.data());
    Values applied;
    PVArrayApplyFunction(array.get(), test.range, Collect, &applied);
    if (test.inside) {
      EXPECT_EQ(applied, Values(values + test.range.location,
                                values + test.range.location + test.range.length));
      // The bulk getter and the callback walk must return the same slice; {1, 2} gives "b" and "c"
      // from both.
      EXPECT_EQ(Values(out.begin(), out.begin() + test.range.length), applied);
    } else {
      EXPECT_TRUE(applied.empty());
      // A refused range must not be clipped to its valid part: for {2, 2} even element 2 is not
      // copied.
      EXPECT_EQ(out, Values(4, sentinel));
    }
  }
  EXPECT_EQ(PVArrayGetValueAtIndex(array.get(), 2), c.get());
  EXPECT_EQ(PVArrayGetValueAtIndex(array.get(), 3), nullptr);
  EXPECT_EQ(PVArrayGetValueAtIndex(array.get(), -1), nullptr);
  EXPECT_TRUE(PVArrayContainsValue(array.get(), PVRangeMake(2, 1), c.get()));
  // The string "c" sits at index 2, and the range from 0 of length 2 ends before it, so a search
  // must honour the range and not just the array's bounds.
  EXPECT_FALSE(PVArrayContainsValue(array.get(), PVRangeMake(0, 2), c.get()));
}

// ---- caller-given callbacks ----

TEST(ContainerCallBacksTest, NullFunctionsMeanPointerIdentityAndNoReferences) {
  const PVSetCallBacks identity = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
  PVRef<const PVString> one = Str("same"), other = Str("same");
  const void* values[] = {one.get(), other.get(), one.get(), nullptr};
  PVRef<const PVSet> set = PVAdopt(PVSetCreate(values, 4, &identity));
  // Of the four inputs, the third repeats the first pointer and is dropped. Null is accepted
  // because the retain function is not PVRetain, the one test RefusesNull makes.
  EXPECT_EQ(PVSetGetCount(set.get()), 3);  // two equal strings kept apart; null kept
  EXPECT_EQ(PVGetRetainCount(one.get()), 1);
  EXPECT_TRUE(PVSetContainsValue(set.get(), nullptr));
  // The text is equal but the address is not, and without an equal function the address decides.
  EXPECT_FALSE(PVSetContainsValue(set.get(), Str("same").get()));
  EXPECT_EQ(PVSetGetValue(set.get(), other.get()), other.get());
}

// Keys are zero-terminated byte strings the dictionary neither copies nor frees.
PVHashCode CStringHash(const void* key) {
  // Works byte by byte up to the terminator, so equal strings at different addresses hash alike,
  // as CStringEqual requires. For "ab": 5381 * 33 + 97 = 177670, then 177670 * 33 + 98 = 5863208.
  // The cast to uint8_t keeps bytes above 127 from being added as negative numbers where char is
  // signed.
  PVHashCode h = 5381;
  for (const char* p = static_cast<const char*>(key); *p; ++p)
    h = h * 33 + static_cast<uint8_t>(*p);
  return h;
}
// Must call equal just those keys that CStringHash hashes alike by their bytes; a comparison
// looser than the hash would make lookups miss stored keys.
bool CStringEqual(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}
// The brackets make it visible in the description test that the key went through this callback.
const PVString* CStringDescription(const void* key) {
  return PVStringCreateWithFormat("[%s]", static_cast<const char*>(key));
}
// Null retain and release mean the dictionary stores the bare char pointers, so whoever adds a key
// must keep its bytes in place as long as the dictionary uses them.
const PVDictionaryKeyCallBacks kCStringKeys = {
    0, nullptr, nullptr, CStringDescription, CStringEqual, CStringHash};

TEST(ContainerCallBacksTest, DictionaryKeyedByByteStrings) {
  PVRef<PVDictionary> table =
      PVAdopt(PVDictionaryCreateMutable(0, &kCStringKeys, &kPVTypeDictionaryValueCallBacks));
  std::vector<PVRef<const PVNumber>> numbers;
  std::vector<std::string> keys;  // storage that outlives the table's use of it
  // Without the reserve, a growing vector would move its strings, and short strings keep their
  // characters inside the object, so the c_str() pointers already in the table would dangle.
  keys.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    keys.push_back("key" + std::to_string(i));
    numbers.push_back(Num(i));
    PVDictionaryAddValue(table.get(), keys.back().c_str(), numbers.back().get());
  }
  EXPECT_EQ(PVDictionaryGetCount(table.get()), 1000);
  // One reference is held by the numbers vector and one by the table, whose value callbacks do
  // retain even though the key callbacks do not.
  EXPECT_EQ(PVGetRetainCount(numbers[7].get()), 2);

  char probe[16];
  std::snprintf(probe, sizeof probe, "key%d", 417);  // equal bytes at another address
  const void* found = nullptr;
  ASSERT_TRUE(PVDictionaryGetValueIfPresent(table.get(), probe, &found));
  EXPECT_EQ(found, numbers[417].get());
  // The variable's own address serves as a marker that is no stored value; after a failed lookup
  // it must still be there, which shows that the output is written on success only.
  const void* untouched = &found;
  found = untouched;
  // The keys stop at "key999", so this one is just past the last.
  EXPECT_FALSE(PVDictionaryGetValueIfPresent(table.get(), "key1000", &found));
  EXPECT_EQ(found, untouched);

  // Null value callbacks select the value-object ones, so keys and values follow different rules
  // in the same dictionary. The literal key has static storage and needs no owner.
  PVRef<PVDictionary> small = PVAdopt(PVDictionaryCreateMutable(0, &kCStringKeys, nullptr));
  PVDictionaryAddValue(small.get(), "ab", numbers[1].get());
  EXPECT_EQ(Describe(small.get()), "{[ab] = 1}");
  // Dropping the table while the key strings still exist must release its values, which leaves the
  // vector's reference alone.
  table.reset();
  EXPECT_EQ(PVGetRetainCount(numbers[7].get()), 1);
}

TEST(DictionaryTest, AddNeverReplacesSetReplacesAndReleasesTheOldValue) {
  PVRef<const PVString> key = Str("k"), sameKey = Str("k");
  PVRef<const PVNumber> first = Num(1), second = Num(2), third = Num(3);
  PVRef<PVDictionary> dictionary = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));

  PVDictionaryAddValue(dictionary.get(), key.get(), first.get());
  // The key is equal to the stored one though a different object, so the call changes nothing, and
  // the value passed in must not have been retained.
  PVDictionaryAddValue(dictionary.get(), sameKey.get(), second.get());
  EXPECT_EQ(PVDictionaryGetValue(dictionary.get(), key.get()), first.get());
  EXPECT_EQ(PVGetRetainCount(second.get()), 1);

  PVDictionarySetValue(dictionary.get(), sameKey.get(), third.get());
  EXPECT_EQ(PVDictionaryGetCount(dictionary.get()), 1);
  EXPECT_EQ(PVDictionaryGetValue(dictionary.get(), key.get()), third.get());
  EXPECT_EQ(PVGetRetainCount(first.get()), 1);  // released on replacement
  EXPECT_EQ(PVGetRetainCount(third.get()), 2);
  const void* storedKey = nullptr;
  // Passing null for the values buffer asks for the keys alone; a single slot is enough because
  // the count is 1.
  PVDictionaryGetKeysAndValues(dictionary.get(), &storedKey, nullptr);
  EXPECT_EQ(storedKey, key.get());  // the stored key stays
  EXPECT_EQ(PVGetRetainCount(sameKey.get()), 1);

  // Setting the value already held must come out even: a retain without the matching release would
  // leave 3, a release without a retain 1.
  PVDictionarySetValue(dictionary.get(), key.get(), third.get());  // the value it already holds
  EXPECT_EQ(PVGetRetainCount(third.get()), 2);
  // The temporary key string loses its PVRef at the end of the statement, so the new entry lives
  // on the dictionary's own reference to it.
  PVDictionarySetValue(dictionary.get(), Str("new").get(), first.get());  // adds
  EXPECT_EQ(PVDictionaryGetCount(dictionary.get()), 2);
}

TEST(DictionaryTest, FromBuffersTheFirstPairWinsAndIncompletePairsAreSkipped) {
  PVRef<const PVString> k1 = Str("k"), k2 = Str("k"), other = Str("o");
  PVRef<const PVNumber> first = Num(1), second = Num(2);
  const void* keys[] = {k1.get(), k2.get(), nullptr, other.get()};
  const void* values[] = {first.get(), second.get(), second.get(), nullptr};
  // Of the four pairs only the first is kept: the second repeats its key, the third has no key and
  // the fourth no value.
  PVRef<const PVDictionary> dictionary =
      PVAdopt(PVDictionaryCreate(keys, values, 4, nullptr, nullptr));
  EXPECT_EQ(PVDictionaryGetCount(dictionary.get()), 1);
  EXPECT_EQ(PVDictionaryGetValue(dictionary.get(), k2.get()), first.get());
  EXPECT_FALSE(PVDictionaryContainsKey(dictionary.get(), other.get()));
  // The second number was offered in two pairs that were both dropped, so a count above 1 would
  // mean a reference taken for a pair that was not kept.
  EXPECT_EQ(PVGetRetainCount(second.get()), 1);
  EXPECT_EQ(PVGetRetainCount(k2.get()), 1);
}

}  // namespace

namespace {

// The adopting creates keep the caller's references: an element held by the caller and the
// container counts 2 as it would after a create and a release; one not kept (a duplicate member
// or key, a null) is released, so nothing is left over.
TEST(AdoptingCreate, TakesOverTheCallersReferences) {
  PVRef<const PVString> a = PVAdopt(PVStringCreateWithCString("adopted a"));
  PVRef<const PVString> b = PVAdopt(PVStringCreateWithCString("adopted b"));
  PVRef<const PVString> equalToA = PVAdopt(PVStringCreateWithCString("adopted a"));
  // Adds the reference that the adopting create is going to take over, so the test keeps its own
  // and can still read the count afterwards.
  const auto give = [](const PVRef<const PVString>& value) { return PVRetain(value.get()); };
  {
    const void* elements[] = {give(a), nullptr, give(b)};
    PVRef<const PVArray> array = PVAdopt(PVArrayCreateAdoptingValues(elements, 3));
    // The null between the two strings is skipped and closes up, so the count is 2 and not 3.
    EXPECT_EQ(PVArrayGetCount(array.get()), 2);
    EXPECT_EQ(PVGetRetainCount(a.get()), 2);
    EXPECT_EQ(PVGetRetainCount(b.get()), 2);
  }
  {
    const void* members[] = {give(a), give(equalToA), give(b)};
    PVRef<const PVSet> set = PVAdopt(PVSetCreateAdoptingValues(members, 3));
    EXPECT_EQ(PVSetGetCount(set.get()), 2);
    EXPECT_EQ(PVGetRetainCount(a.get()), 2);
    EXPECT_EQ(PVGetRetainCount(equalToA.get()), 1);  // not kept: released
  }
  {
    const void* keys[] = {give(a), give(equalToA)};
    // The second pair is dropped for its repeated key, so the create has to release both halves of
    // it: equalToA as the key and a as the value.
    const void* values[] = {give(b), give(a)};
    PVRef<const PVDictionary> dictionary =
        PVAdopt(PVDictionaryCreateAdoptingPairs(keys, values, 2));
    EXPECT_EQ(PVDictionaryGetCount(dictionary.get()), 1);  // the first pair wins
    EXPECT_EQ(PVDictionaryGetValue(dictionary.get(), a.get()), b.get());
    // Reached from 3: the test's own reference, one given as a key and one as the value of the
    // dropped pair. The last was released, which leaves the test's and the dictionary's.
    EXPECT_EQ(PVGetRetainCount(a.get()), 2);
    EXPECT_EQ(PVGetRetainCount(b.get()), 2);
    EXPECT_EQ(PVGetRetainCount(equalToA.get()), 1);
  }
  EXPECT_EQ(PVGetRetainCount(a.get()), 1);
  EXPECT_EQ(PVGetRetainCount(b.get()), 1);
}

// The adopting creates find a duplicate and place a new entry in one probe; the retaining
// creates find, then append. On random keys with many duplicates (numbers and strings, some equal
// across types: 1 and 1.0) both must keep the same entries in the same order, find every key,
// and leave every count as it was.
TEST(AdoptingCreate, KeepsWhatTheRetainingCreateKeeps) {
  // The fixed seed makes each run draw the same sequence, so a failing round number can be
  // reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    // From 0 to 119 elements, so empty input is among the possible rounds.
    const int count = static_cast<int>(random() % 120);
    std::vector<PVRef<const void>> owned;
    for (int i = 0; i < count; ++i) {
      // Odd rounds draw from 16 values and so repeat them heavily; even rounds draw from 200 and
      // repeat less.
      const auto pick = static_cast<uint32_t>(random() % (round % 2 ? 16u : 200u));
      // The remainder chooses the type: 3 becomes the string "key 3", 4 the real 4.0 and 5 the
      // integer 5. A repeated draw makes a new object equal to the earlier one, so which of the
      // two was kept can be told from its address.
      if (pick % 3 == 0) {
        owned.push_back(PVAdopt(static_cast<const void*>(
            PVStringCreateWithCString(("key " + std::to_string(pick)).c_str()))));
      } else if (pick % 3 == 1) {
        const double real = static_cast<double>(pick);
        owned.push_back(
            PVAdopt(static_cast<const void*>(PVNumberCreate(kPVNumberFloat64Type, &real))));
      } else {
        // Giving up the typed PVRef's reference and adopting it again as untyped moves ownership
        // without changing the count.
        owned.push_back(PVAdopt(static_cast<const void*>(Num(pick).release())));
      }
    }
    Values plain;
    for (const auto& value : owned) plain.push_back(value.get());
    Values given;
    // One reference per position, duplicates included, since the adopting create consumes a
    // reference for each entry it is given, kept or not.
    for (const void* value : plain) given.push_back(PVRetain(value));
    Values givenValues;
    // Stepping by 7 pairs most keys with some other element, so keys and values cannot be mistaken
    // for each other. With no elements the loop does not run, and the remainder by zero is not
    // computed.
    for (size_t i = 0; i < plain.size(); ++i)
      givenValues.push_back(PVRetain(plain[(i * 7) % plain.size()]));

    PVRef<const PVSet> retainingSet =
        PVAdopt(PVSetCreate(plain.data(), count, &kPVTypeSetCallBacks));
    PVRef<const PVSet> adoptingSet = PVAdopt(PVSetCreateAdoptingValues(given.data(), count));
    Values a, b;
    PVSetApplyFunction(retainingSet.get(), Collect, &a);
    PVSetApplyFunction(adoptingSet.get(), Collect, &b);
    // The lists are compared by address, so both creates must keep the same object out of several
    // equal ones, and in the same order.
    ASSERT_EQ(a, b) << "round " << round;

    // This create borrows givenValues and takes references of its own; the references held in the
    // vector are used up by the adopting create below.
    PVRef<const PVDictionary> retaining = PVAdopt(
        PVDictionaryCreate(plain.data(), givenValues.data(), count, &kPVTypeDictionaryKeyCallBacks,
                           &kPVTypeDictionaryValueCallBacks));
    Values givenKeys;
    for (const void* key : plain) givenKeys.push_back(PVRetain(key));
    PVRef<const PVDictionary> adopting =
        PVAdopt(PVDictionaryCreateAdoptingPairs(givenKeys.data(), givenValues.data(), count));
    Values keysA, keysB;
    PVDictionaryApplyFunction(retaining.get(), CollectKey, &keysA);
    PVDictionaryApplyFunction(adopting.get(), CollectKey, &keysB);
    ASSERT_EQ(keysA, keysB) << "round " << round;
    // The lookups use the dropped duplicates as well, and these must find the entry of the equal
    // key that was kept.
    for (const void* key : plain) {
      ASSERT_TRUE(PVSetContainsValue(adoptingSet.get(), key));
      ASSERT_EQ(PVDictionaryGetValue(adopting.get(), key),
                PVDictionaryGetValue(retaining.get(), key));
    }
    EXPECT_TRUE(PVEqual(retaining.get(), adopting.get()));
    // The four containers have to go before the counts are read, since each still holds references
    // to the elements it kept.
    retainingSet.reset();
    adoptingSet.reset();
    retaining.reset();
    adopting.reset();
    for (const auto& value : owned)
      ASSERT_EQ(PVGetRetainCount(value.get()), 1) << "round " << round;
  }
}


// A decoder makes dictionary after dictionary of the same permanent keys, and the second is placed
// as the first was. Each case makes a first dictionary of permanent keys (whose layout is kept
// when it has no duplicate), then another of the given keys: every pair the retaining create
// keeps must be kept and found, in the same order and the same places, and nothing else.
TEST(AdoptingCreate, DictionariesOfTheSameKeysAgainKeepWhatTheyAreGiven) {
  // Returns a plain pointer that no PVRef owns: a permanent string may be put in any number of
  // dictionaries and is not given back at the end of the test.
  const auto permanent = [](const char* text) {
    const PVString* string = PVStringCreateWithCString(text);
    EXPECT_TRUE(PVMakePermanent(string));
    return static_cast<const void*>(string);  // held for the process, as a table's string is
  };
  const void* a = permanent("layout key a");
  const void* b = permanent("layout key b");
  const void* c = permanent("layout key c");
  const void* d = permanent("layout key d");
  // Has the same bytes as the permanent b but is an ordinary counted string, so it matches b by
  // value and not by address.
  PVRef<const PVString> equalToB = PVAdopt(PVStringCreateWithCString("layout key b"));
  PVRef<const PVNumber> one = Num(1), two = Num(2), three = Num(3);
  const Values abc = {a, b, c};
  // A worker's face holds some 25 keys; 21 and 25 keys share a kept layout.
  Values many, manySwapped, manyValues;
  for (int i = 0; i < 25; ++i) {
    many.push_back(permanent(("layout key " + std::to_string(i)).c_str()));
    // Even positions get 2 and odd ones 1, so a value placed one entry off would show in the
    // lookups.
    manyValues.push_back(i % 2 ? one.get() : two.get());
  }
  manySwapped = many;
  // Same keys and same count as before, with just positions 3 and 20 exchanged, so a comparison of
  // counts or of the first few keys would not notice the difference.
  std::swap(manySwapped[3], manySwapped[20]);
  // A prefix of the 25 keys, in the same order, so the two lists differ only in where they end.
  const Values fewerThanMany(many.begin(), many.begin() + 21);
  const Values fewerValues(manyValues.begin(), manyValues.begin() + 21);
  const struct {
    const char* what;
    Values first;  // the keys of the dictionary made before
    Values keys;
    Values values;
  } cases[] = {
      {"the same keys", abc, {a, b, c}, {two.get(), three.get(), one.get()}},
      {"the same keys, a value missing", abc, {a, b, c}, {one.get(), nullptr, three.get()}},
      {"the same keys in another order", abc, {c, a, b}, {one.get(), two.get(), three.get()}},
      {"a key twice", abc, {a, a, c}, {one.get(), two.get(), three.get()}},
      {"another key in the place of one", abc, {a, d, c}, {one.get(), two.get(), three.get()}},
      {"an equal key that is not permanent",
       abc,
       {a, equalToB.get(), c},
       {one.get(), two.get(), three.get()}},
      {"fewer keys", abc, {a, b}, {one.get(), two.get()}},
      {"a key twice before, then the same",
       {a, a, c},
       {a, a, c},
       {one.get(), two.get(), three.get()}},
      {"a key twice before, then three", {a, a, c}, {a, b, c}, {one.get(), two.get(), three.get()}},
      {"25 keys again", many, many, manyValues},
      {"25 keys, two of them swapped", many, manySwapped, manyValues},
      {"21 keys after 25", many, fewerThanMany, fewerValues},
      {"25 keys after 21", fewerThanMany, many, manyValues},
  };
  // Retains what it is given before handing it over, so the case tables can keep bare pointers and
  // be used again for the retaining create.
  const auto adopt = [](const Values& keys, const Values& values) {
    Values givenKeys, givenValues;
    for (const void* key : keys) givenKeys.push_back(PVRetain(key));
    for (const void* value : values) givenValues.push_back(PVRetain(value));
    return PVAdopt(PVDictionaryCreateAdoptingPairs(givenKeys.data(), givenValues.data(),
                                                   static_cast<PVIndex>(keys.size())));
  };
  for (const auto& test : cases) {
    // The first dictionary gives every key the value 1, while most cases ask for other values the
    // second time, so a value carried over from the earlier dictionary would be caught. It also
    // stays alive while the second is made.
    PVRef<const PVDictionary> first = adopt(test.first, Values(test.first.size(), one.get()));
    PVRef<const PVDictionary> again = adopt(test.keys, test.values);
    // Built from the same keys and values by the retaining create, this is what the adopted
    // dictionary is measured against.
    PVRef<const PVDictionary> retaining = PVAdopt(PVDictionaryCreate(
        test.keys.data(), test.values.data(), static_cast<PVIndex>(test.keys.size()),
        &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));
    Values keysAgain, keysRetaining;
    PVDictionaryApplyFunction(again.get(), CollectKey, &keysAgain);
    PVDictionaryApplyFunction(retaining.get(), CollectKey, &keysRetaining);
    EXPECT_EQ(keysAgain, keysRetaining) << test.what;
    // Looks up the four lettered keys and the 25 numbered ones in both dictionaries, so keys that
    // should be absent are checked too: after "fewer keys", c must give null in both.
    Values lookedUp = {a, b, c, d};
    lookedUp.insert(lookedUp.end(), many.begin(), many.end());
    for (const void* key : lookedUp) {
      EXPECT_EQ(PVDictionaryGetValue(again.get(), key), PVDictionaryGetValue(retaining.get(), key))
          << test.what;
    }
    EXPECT_TRUE(PVEqual(again.get(), retaining.get())) << test.what;
    EXPECT_EQ(PVHash(again.get()), PVHash(retaining.get())) << test.what;
    // Placed where the retaining create places them: the same hashes in the same order.
    const PVHashIndexProbes placed = PVDictionaryGetProbesForTesting(again.get());
    const PVHashIndexProbes expected = PVDictionaryGetProbesForTesting(retaining.get());
    EXPECT_EQ(placed.entries, expected.entries) << test.what;
    EXPECT_EQ(placed.total, expected.total) << test.what;
    EXPECT_EQ(placed.longest, expected.longest) << test.what;
  }
  // The dictionaries ended with each pass of the loop and the case tables hold no references, so
  // what remains is the test's own, including for pairs dropped as duplicates or for a missing
  // value.
  EXPECT_EQ(PVGetRetainCount(one.get()), 1);
  EXPECT_EQ(PVGetRetainCount(two.get()), 1);
  EXPECT_EQ(PVGetRetainCount(equalToB.get()), 1);
}

}  // namespace
