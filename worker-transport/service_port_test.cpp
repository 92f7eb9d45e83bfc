/*
 * Checks the port cache in three settings: over a scripted look-up and release that log what they
 * are given, over the real name server in a private runtime directory, and in child processes
 * where the once-made record can be built from a chosen suffix. The scripted functions are passed
 * as plain function pointers, so they reach their state through sScript, which must point to a
 * live script before a look-up starts. Barriers hold racing threads inside the look-up until both
 * have seen an empty cache.
 */
#include "worker-transport/service_port.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/names/names.h"
#include "platform/names/private_runtime_directory_testing.h"
#include "worker-transport/service_names.h"

namespace {

// What the scripted look-up saw and did; one test at a time.
struct TScript {
  // Guards names and released, which two threads may append to at once; the tests read them after
  // the threads are joined.
  std::mutex lock;
  std::vector<std::string> names;
  std::vector<PVPortName> released;
  int32_t status = 0;
  // Counts up with each successful look-up, so two racing threads get different numbers and the
  // loser's port can be told from the winner's.
  std::atomic<PVPortName> nextPort{100};
  std::barrier<>* meet = nullptr;  // when set, every look-up waits here before answering
};
TScript* sScript = nullptr;

int32_t ScriptedLookUp(const char* name, PVPortName* port) {
  {
    std::lock_guard<std::mutex> hold(sScript->lock);
    sScript->names.emplace_back(name);
  }
  // Outside the lock: a thread waiting here with it held would keep the other from recording its
  // name and reaching the barrier.
  if (sScript->meet != nullptr) sScript->meet->arrive_and_wait();
  if (sScript->status != 0) return sScript->status;
  *port = sScript->nextPort++;
  return 0;
}

void ScriptedRelease(PVPortName port) {
  std::lock_guard<std::mutex> hold(sScript->lock);
  sScript->released.push_back(port);
}

class ServicePortTest : public testing::Test {
 protected:
  ServicePortTest() { sScript = &fScript; }
  ~ServicePortTest() override { sScript = nullptr; }
  PVPortName Get(std::atomic<PVPortName>& cache) {
    return QNGetServicePort(cache, kGMServiceName, ScriptedLookUp, ScriptedRelease);
  }
  TScript fScript;
};

TEST_F(ServicePortTest, ACachedPortIsReturnedWithoutALookUp) {
  std::atomic<PVPortName> cache{42};
  EXPECT_EQ(Get(cache), 42u);
  EXPECT_TRUE(fScript.names.empty());
}

TEST_F(ServicePortTest, TheFirstLookUpIsPublishedAndKept) {
  std::atomic<PVPortName> cache{0};
  EXPECT_EQ(Get(cache), 100u);
  EXPECT_EQ(Get(cache), 100u);
  EXPECT_EQ(cache.load(), 100u);
  ASSERT_EQ(fScript.names.size(), 1u);
  char expected[kGMServiceNameBufferSize];
  // The expected name goes through the process's record too, as its suffix depends on the
  // environment the tests run in.
  EXPECT_EQ(fScript.names[0],
            TSessionManager().ResolveServiceName(expected, sizeof expected, kGMServiceName));
  EXPECT_TRUE(fScript.released.empty());
}

TEST_F(ServicePortTest, AFailedLookUpIsNotRemembered) {
  for (const PVPortName empty : {kPVPortNull, kPVPortDead}) {
    std::atomic<PVPortName> cache{empty};
    fScript.status = kPVNamesUnknownService;
    EXPECT_EQ(Get(cache), empty);
    EXPECT_EQ(Get(cache), empty);
    fScript.status = 0;
    // The swap expects the value that was loaded, so the dead name is replaced just as 0 is.
    const PVPortName port = Get(cache);
    EXPECT_TRUE(PVPortIsValid(port));
    EXPECT_EQ(cache.load(), port);
  }
  // Two failures and one success for each of the two empty values: 3 + 3.
  EXPECT_EQ(fScript.names.size(), 6u);
}

TEST_F(ServicePortTest, TwoThreadsOnAnEmptyCacheReturnTheWinnersPortAndTheLoserReleasesItsOwn) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<PVPortName> cache{0};
    std::barrier<> meet(2);
    fScript.meet = &meet;  // both look up before either publishes
    fScript.released.clear();
    PVPortName seen[2] = {};
    std::thread first([&] { seen[0] = Get(cache); });
    std::thread second([&] { seen[1] = Get(cache); });
    first.join();
    second.join();
    fScript.meet = nullptr;
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(cache.load(), seen[0]);
    // Both threads found the cache empty, so exactly one swap loses. In the first round ports 100
    // and 101 are handed out; if 100 is published, both threads return 100 and 101 is released.
    ASSERT_EQ(fScript.released.size(), 1u);
    EXPECT_NE(fScript.released[0], seen[0]);
  }
}

// The same over the real name server.

class ServicePortNamesTest : public testing::Test {
 protected:
  TPrivateRuntimeDirectory fDirectory;
};

std::string Resolved(const char* base) {
  char name[kGMServiceNameBufferSize];
  return TSessionManager().ResolveServiceName(name, sizeof name, base);
}

TEST_F(ServicePortNamesTest, ALookUpOfAServiceNobodyServesFailsUntilItIsCheckedIn) {
  std::atomic<PVPortName> cache{0};
  EXPECT_EQ(QNGetServicePort(cache, kGMServiceName), kPVPortNull);
  PVPortName service = kPVPortNull;
  ASSERT_EQ(PVNamesCheckIn(Resolved(kGMServiceName).c_str(), &service), kPVNamesSuccess);
  const PVPortName port = QNGetServicePort(cache, kGMServiceName);
  EXPECT_TRUE(PVPortIsValid(port));
  EXPECT_EQ(QNGetServicePort(cache, kGMServiceName), port);
  // The cache holds one reference; the second call returned the stored port without a look-up, so
  // one release is enough for both calls.
  EXPECT_EQ(PVIPCPortRelease(port), 0);
  EXPECT_EQ(PVIPCPortRelease(service), 0);
}

TEST_F(ServicePortNamesTest, RacingThreadsLeaveOneReference) {
  PVPortName service = kPVPortNull;
  ASSERT_EQ(PVNamesCheckIn(Resolved(kGMORVServiceName).c_str(), &service), kPVNamesSuccess);
  // The look-up is passed as a function pointer, so its lambda can capture nothing and reaches the
  // barrier through a static.
  static std::barrier<>* sMeet;
  std::barrier<> meet(2);
  sMeet = &meet;
  const TGMServiceLookUp lookUpThenMeet = [](const char* name, PVPortName* port) {
    const int32_t status = PVNamesLookUp(name, port);
    sMeet->arrive_and_wait();
    return status;
  };
  const TGMPortRelease release = [](PVPortName port) { PVIPCPortRelease(port); };
  std::atomic<PVPortName> cache{0};
  PVPortName seen[2] = {};
  std::thread first(
      [&] { seen[0] = QNGetServicePort(cache, kGMORVServiceName, lookUpThenMeet, release); });
  std::thread second(
      [&] { seen[1] = QNGetServicePort(cache, kGMORVServiceName, lookUpThenMeet, release); });
  first.join();
  second.join();
  EXPECT_TRUE(PVPortIsValid(seen[0]));
  EXPECT_EQ(seen[0], seen[1]);
  // The cache's reference is the only one left.
  EXPECT_EQ(PVIPCPortRelease(seen[0]), 0);
  // When both look-ups give the same port name, a reference kept by the losing thread would make
  // this second release succeed.
  EXPECT_EQ(PVIPCPortRelease(seen[0]), kPVIPCReceiveInvalidName);
  EXPECT_EQ(PVIPCPortRelease(service), 0);
}

TEST(ServiceNameSuffix, ASuffixHoldingASlashNamesNoServiceAndNoPath) {
  TPrivateRuntimeDirectory directory;
  setenv(kGMServiceNameSuffixVariable, "../../x", 1);
  // A record of the test's own, because the process's may already exist with another suffix.
  const TSessionManagerImp record;
  unsetenv(kGMServiceNameSuffixVariable);
  char name[kGMServiceNameBufferSize];
  TSessionManager(&record).ResolveServiceName(name, sizeof name, kGMServiceName);
  EXPECT_FALSE(PVNamesIsValidServiceName(name));
  PVPortName port = 7;
  EXPECT_EQ(PVNamesLookUp(name, &port), kPVNamesInvalidName);
  EXPECT_EQ(PVNamesCheckIn(name, &port), kPVNamesInvalidName);
  EXPECT_EQ(port, 7u);
}

// The process's own record, made by the first look-up: each case runs in a fresh process.
struct TProcessSuffixCase {
  const char* label;
  const char* suffix;  // null: unset
  const char* base;
  std::string expected;
};

const TProcessSuffixCase kProcessSuffixCases[] = {
    {"unset", nullptr, kGMServiceName, kGMServiceName},
    {"empty", "", kGMServiceName, std::string(kGMServiceName) + "_"},
    {"marker", "lab_VALIDATOR_%V", kGMORVServiceName, std::string(kGMORVServiceName) + "_lab"},
};

int LookUpInThisProcess(const TProcessSuffixCase& c) {
  if (c.suffix != nullptr) {
    setenv(kGMServiceNameSuffixVariable, c.suffix, 1);
  } else {
    unsetenv(kGMServiceNameSuffixVariable);
  }
  TScript script;
  sScript = &script;
  std::atomic<PVPortName> cache{0};
  QNGetServicePort(cache, c.base, ScriptedLookUp, ScriptedRelease);
  setenv(kGMServiceNameSuffixVariable, "later", 1);  // read once: not seen by the second look-up
  // Emptied so that the second call looks up again; with 100 still cached it would return at once
  // and only one name would be recorded.
  cache = 0;
  QNGetServicePort(cache, c.base, ScriptedLookUp, ScriptedRelease);
  const bool right =
      script.names.size() == 2 && script.names[0] == c.expected && script.names[1] == c.expected;
  sScript = nullptr;
  return right ? 0 : 1;
}

TEST(ServicePortDeathTest, TheNameLookedUpIsCompletedWithTheSuffixOfTheProcess) {
  // The threadsafe style starts the test binary afresh for each child, so no record made by an
  // earlier test is inherited; a plain fork would carry it over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const TProcessSuffixCase& c : kProcessSuffixCases) {
    EXPECT_EXIT(_exit(LookUpInThisProcess(c)), testing::ExitedWithCode(0), "") << c.label;
  }
}

int LookUpWithASlashInTheSuffix() {
  TPrivateRuntimeDirectory directory;
  setenv(kGMServiceNameSuffixVariable, "../x", 1);
  std::atomic<PVPortName> cache{0};
  const PVPortName port = QNGetServicePort(cache, kGMServiceName);
  // The result is returned, not passed to _exit here, so that the directory's destructor runs
  // first.
  return port == kPVPortNull && cache.load() == kPVPortNull ? 0 : 1;
}

TEST(ServicePortDeathTest, ASuffixHoldingASlashFindsNoService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(LookUpWithASlashInTheSuffix()), testing::ExitedWithCode(0), "");
}

}  // namespace
