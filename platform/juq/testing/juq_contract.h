// Fails a GoogleTest test on any juq_bug_at report: a broken calling contract (a section-only
// call outside a section, a job-only call off the loop threads, loop work over its time bound,
// a message freed twice or used after its free) or a broken count.
//
// Usage — derive the test's fixture from juq_contract::Test (link juq::testing):
//
//   #include <juq_contract.h>
//
//   class MyTest : public juq_contract::Test {};
//   TEST_F(MyTest, Works) { ... }              // fails if anything reported a breach
//
//   TEST_F(MyTest, MisuseIsReported) {
//     ... provoke one breach ...
//     EXPECT_EQ(TakeReports().size(), 1u);    // taken reports no longer fail the test
//   }
//
// Without a fixture: a juq_contract::Watch object records the reports of its lifetime;
// Reports() / Take() read them and ExpectNone() adds a test failure listing any.
//
// Reports are process-wide (the library has one hook): run one such test at a time per
// process, which is what GoogleTest does.
#pragma once

#include <gtest/gtest.h>
#include <juq/juq.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace juq_contract {

struct Report {
  std::string file;
  std::string func;
  int line = 0;
};

inline std::string Describe(const std::vector<Report>& reports) {
  std::ostringstream out;
  for (const Report& r : reports) out << "\n  juq_bug_at: " << r.func << " (" << r.file << ":" << r.line << ")";
  return out.str();
}

// Installs the library's bug hook for its lifetime and records every report.
class Watch {
 public:
  Watch() {
    std::lock_guard lock(State().mu);
    State().reports.clear();
    juq_set_bug_hook(&Hook);
  }
  ~Watch() { juq_set_bug_hook(nullptr); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  std::vector<Report> Reports() const {
    std::lock_guard lock(State().mu);
    return State().reports;
  }
  // The reports so far, which are then forgotten.
  std::vector<Report> Take() {
    std::lock_guard lock(State().mu);
    std::vector<Report> out;
    out.swap(State().reports);
    return out;
  }
  void ExpectNone() {
    std::vector<Report> got = Take();
    if (!got.empty()) ADD_FAILURE() << got.size() << " juq_bug_at report(s):" << Describe(got);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Report> reports;
  };
  static Shared& State() {
    static Shared* s = new Shared();  // never destroyed: loop threads may report at exit
    return *s;
  }
  static void Hook(const char* file, const char* func, int line) {
    std::lock_guard lock(State().mu);
    State().reports.push_back({file != nullptr ? file : "?", func != nullptr ? func : "?", line});
  }
};

// A fixture whose test fails on every report it did not take with TakeReports().
// Reports made while the derived fixture's members are destroyed are caught by the destructor.
class Test : public ::testing::Test {
 protected:
  ~Test() override { watch_.ExpectNone(); }
  void TearDown() override { watch_.ExpectNone(); }
  std::vector<Report> TakeReports() { return watch_.Take(); }
  std::vector<Report> Reports() const { return watch_.Reports(); }

 private:
  Watch watch_;
};

}  // namespace juq_contract
