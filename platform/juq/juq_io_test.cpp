// libjuq_io: loop threads, jobs, sections, log lines, error texts, addresses, host id.
#include <gtest/gtest.h>
#include <juq/juq.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "testing/juq_harness.h"

namespace {

using juq_harness::Event;

class Proc {
 public:
  Proc() { EXPECT_EQ(juq_process_alloc(&p), 0); }
  ~Proc() { juq_process_free(p); }
  juq_process* p = nullptr;
};

struct JobRecord {
  std::mutex mu;
  std::set<pthread_t> threads;
  bool any_off_loop = false;
  bool any_not_running = false;
  std::atomic<int> ran{0};
  Event all;
  int expected = 0;
};

void RecordJob(void* arg) {
  auto* r = static_cast<JobRecord*>(arg);
  {
    std::lock_guard lock(r->mu);
    r->threads.insert(pthread_self());
    juq_process* cur = juq_current_process();
    if (cur == nullptr) r->any_off_loop = true;
    if (cur == nullptr || !juq_process_is_running(cur)) r->any_not_running = true;
  }
  if (r->ran.fetch_add(1) + 1 == r->expected) r->all.Raise();
}

TEST(ProcessTest, JobsRunLaterOnLoopThreadsWhileTheLoopRuns) {
  Proc proc;
  JobRecord rec;
  rec.expected = 200;
  // Posted before the start: queued, run once the loop runs.
  ASSERT_EQ(juq_call_in_job(proc.p, &RecordJob, &rec), 0);
  // The job posted before the start is still queued here, so the process reports itself as not
  // running.
  EXPECT_EQ(juq_process_is_running(proc.p), 0);
  // The stored name keeps only the first fifteen characters, as the check after the start shows,
  // and a second start is refused with -EALREADY.
  ASSERT_EQ(juq_process_start(proc.p, "a-name-longer-than-fifteen"), 0);
  EXPECT_EQ(juq_process_is_running(proc.p), 1);
  EXPECT_STREQ(proc.p->name, "a-name-longer-t");
  EXPECT_EQ(juq_process_start(proc.p, "again"), -EALREADY);
  // The count starts at 1 because one job was posted before the start, so 199 more make the 200
  // that RecordJob waits for, alternating between the one-argument and two-argument forms.
  for (int i = 1; i < rec.expected; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(juq_call_in_job(proc.p, &RecordJob, &rec), 0);
    } else {
      // The same pointer is passed as both arguments, so RecordJob gets the record only if both
      // arrive unchanged; otherwise it is handed null.
      ASSERT_EQ(juq_call_in_job2(
                    proc.p, [](void* a, void* b) { RecordJob(b == a ? a : nullptr); }, &rec, &rec),
                0);
    }
  }
  ASSERT_TRUE(rec.all.Wait());
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.threads.count(pthread_self()), 0u) << "a job ran on the posting thread";
  EXPECT_FALSE(rec.any_off_loop);
  EXPECT_FALSE(rec.any_not_running);
  // The test's own thread is not a loop thread, so it has no current process.
  EXPECT_EQ(juq_current_process(), nullptr);

  juq_process_terminate(proc.p);
  EXPECT_EQ(juq_process_is_running(proc.p), 0);
  EXPECT_EQ(juq_process_wait(proc.p), 0);
  // After terminate and wait, posting is refused with -ESHUTDOWN rather than queued.
  EXPECT_EQ(juq_call_in_job(proc.p, &RecordJob, &rec), -ESHUTDOWN);
}

TEST(ProcessTest, AtLeastTwoLoopThreadsRunJobsAtOnce) {
  Proc proc;
  ASSERT_EQ(juq_process_start(proc.p, "two"), 0);
  // The first job waits for the second: only a second loop thread can run it.
  Event second_ran;
  Event first_saw_second;
  // The first job blocks its loop thread for up to 20 s until the second job raises second_ran.
  // With a single loop thread the second job could not run before the first returned, and
  // first_saw_second would never be raised.
  ASSERT_EQ(juq_call_in_job2(
                proc.p,
                [](void* a, void* b) {
                  if (static_cast<Event*>(a)->Wait(std::chrono::seconds(20))) static_cast<Event*>(b)->Raise();
                },
                &second_ran, &first_saw_second),
            0);
  ASSERT_EQ(juq_call_in_job(proc.p, [](void* a) { static_cast<Event*>(a)->Raise(); }, &second_ran), 0);
  EXPECT_TRUE(first_saw_second.Wait());
}

TEST(ProcessTest, ThreadStackSizeAndStartFailureLeaveAFreeableProcess) {
  Proc proc;
  juq_thread_attr attr{256 * 1024};
  EXPECT_EQ(juq_process_set_thread_attr(proc.p, &attr), 0);
  ASSERT_EQ(juq_process_start(proc.p, "small-stack"), 0);
  Event ran;
  juq_call_in_job(proc.p, [](void* a) { static_cast<Event*>(a)->Raise(); }, &ran);
  EXPECT_TRUE(ran.Wait());

  // The start fails, yet the process is left not running and its destructor still frees it.
  Proc bad;
  juq_thread_attr huge{1};  // below any thread's minimum stack
  juq_process_set_thread_attr(bad.p, &huge);
  EXPECT_NE(juq_process_start(bad.p, "bad"), 0);
  EXPECT_EQ(juq_process_is_running(bad.p), 0);
}

TEST(SectionTest, ASectionWaitsForLoopWorkAndExcludesIt) {
  Proc proc;
  ASSERT_EQ(juq_process_start(proc.p, "sections"), 0);
  // The internal process object is kept in Shared so that the job can watch the gate's count of
  // waiting writers.
  auto impl = juq::detail::ProcessOf(proc.p);

  struct Shared {
    Event job_started;
    std::atomic<bool> in_section{false};
    std::atomic<bool> section_seen_during_job{false};
    std::atomic<bool> writer_was_waiting{false};
    std::shared_ptr<juq::detail::Process> impl;
    Event job_done;
  } s;
  s.impl = impl;

  // A job that keeps running until a section is waiting for it.
  juq_call_in_job(
      proc.p,
      [](void* a) {
        auto* s = static_cast<Shared*>(a);
        s->job_started.Raise();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // What the loop saw: a second look may fall between the section's counts as waiting and
        // as sleeping.
        bool waiting = false;
        // The loop spins until a section is counted as waiting, bounded at 20 s. The result of the
        // look that ended the loop is kept, because a second look may miss the waiting state.
        while (!(waiting = s->impl->gate().WritersWaiting() > 0) && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
        s->writer_was_waiting = waiting;
        if (s->in_section) s->section_seen_during_job = true;
        s->job_done.Raise();
      },
      &s);
  ASSERT_TRUE(s.job_started.Wait());
  // Entering the section must wait here until the running job ends, which is what the job observes
  // as a waiting writer.
  std::thread t([&] {
    juq_move_to_coroutine(proc.p);
    s.in_section = true;
    // Loop work posted now waits for the section's end.
    Event* ran = new Event;
    // A job posted inside the section must not run before juq_move_from_coroutine. It is checked
    // directly under the event's mutex so that the look does not wait.
    juq_call_in_job(proc.p, [](void* a) { static_cast<Event*>(a)->Raise(); }, ran);
    bool ran_inside;
    {
      std::lock_guard lock(ran->mu);
      ran_inside = ran->raised;
    }
    s.in_section = false;
    juq_move_from_coroutine();
    EXPECT_FALSE(ran_inside);
    // Once the section has ended, the queued job runs.
    EXPECT_TRUE(ran->Wait());
    delete ran;
  });
  t.join();
  ASSERT_TRUE(s.job_done.Wait());
  EXPECT_TRUE(s.writer_was_waiting) << "the section did not wait for the running job";
  // in_section is set only after the section is entered, so seeing it from the job would mean loop
  // work and the section overlapped.
  EXPECT_FALSE(s.section_seen_during_job);
}

TEST(SectionTest, MisuseIsReportedAndReturns) {
  Proc proc;
  ASSERT_EQ(juq_process_start(proc.p, "misuse"), 0);
  juq_stats before;
  juq_get_stats(&before);
  juq_move_from_coroutine();  // no section
  juq_move_to_coroutine(proc.p);
  juq_move_to_coroutine(proc.p);  // nested
  juq_move_from_coroutine();
  juq_move_from_coroutine();
  Event done;
  // From a loop thread of the same process: would wait for itself.
  juq_call_in_job2(
      proc.p,
      [](void* p, void* e) {
        // Inside a job of the same process, entering its section would wait for that job itself;
        // the call is reported and returns, so done is still raised.
        juq_move_to_coroutine(static_cast<juq_process*>(p));
        juq_move_from_coroutine();
        static_cast<Event*>(e)->Raise();
      },
      proc.p, &done);
  ASSERT_TRUE(done.Wait());
  juq_stats after;
  juq_get_stats(&after);
  // The report counter is process-wide, so only the difference from the value taken before the
  // calls is compared.
  EXPECT_EQ(after.bug_reports - before.bug_reports, 3u);
}

// Both sides of the gate, for the test below: loop work as job chains (each job posts the next
// as it ends), sections on threads of their own. One side comes back endlessly (until stop), the
// other is counted.
struct GateSides {
  juq_process* p = nullptr;
  bool endless_loop_work = false;  // else endless sections
  std::atomic<bool> stop{false};
  std::atomic<int> in_loop{0};
  std::atomic<int> in_section{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> jobs_left{0};    // counted loop work still to run
  std::atomic<int> chains_left{0};  // job chains still running
  Event counted_done;               // the counted side has finished
  Event chains_done;
};

// Each job brackets its work with in_loop and checks in_section, the mirror of the section
// threads' check. The two side counters are seq_cst atomics, each side increments its own before
// reading the other's, so if both sides ran at once, at least one would see the other.
void ChainJob(void* a) {
  auto* s = static_cast<GateSides*>(a);
  s->in_loop.fetch_add(1);
  if (s->in_section.load() > 0) s->overlapped = true;
  s->in_loop.fetch_sub(1);
  bool more;
  if (s->endless_loop_work) {
    more = !s->stop.load();
  } else {
    // fetch_sub returns the previous value: with 400 jobs, the job that sees 1 is the last counted
    // one, stops its chain and raises counted_done. The other chain then sees 0 or less and stops
    // as well.
    more = s->jobs_left.fetch_sub(1) > 1;
    if (!more) s->counted_done.Raise();
  }
  // A chain also ends if posting the next job fails.
  if (more && juq_call_in_job(s->p, &ChainJob, s) == 0) return;
  // The chain that ends last raises chains_done.
  if (s->chains_left.fetch_sub(1) == 1) s->chains_done.Raise();
}

// One side keeps coming back to the gate, back to back, while the other needs in: the other
// still gets in, and the two never overlap.
TEST(SectionTest, NeitherSideShutsOutTheOtherNorOverlapsIt) {
  constexpr int kChains = 2;  // one per loop thread
  constexpr int kSectionThreads = 4;
  constexpr int kCountedSections = 200;  // per thread
  constexpr int kCountedJobs = 400;
  for (bool endless_loop_work : {true, false}) {
    SCOPED_TRACE(endless_loop_work ? "sections beside endless loop work" : "loop work beside endless sections");
    Proc proc;
    ASSERT_EQ(juq_process_start(proc.p, "gate"), 0);
    GateSides s;
    s.p = proc.p;
    s.endless_loop_work = endless_loop_work;
    s.jobs_left = kCountedJobs;
    s.chains_left = kChains;
    std::atomic<int> section_threads_left{kSectionThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSectionThreads; ++t) {
      threads.emplace_back([&] {
        // When loop work is endless, each thread runs 200 counted sections; otherwise it runs
        // sections until stop is set.
        for (int i = 0; endless_loop_work ? i < kCountedSections : !s.stop.load(); ++i) {
          juq_move_to_coroutine(s.p);
          s.in_section.fetch_add(1);
          if (s.in_loop.load() > 0) s.overlapped = true;
          s.in_section.fetch_sub(1);
          juq_move_from_coroutine();
        }
        // The last section thread to finish raises counted_done.
        if (endless_loop_work && section_threads_left.fetch_sub(1) == 1) s.counted_done.Raise();
      });
    }
    for (int c = 0; c < kChains; ++c) ASSERT_EQ(juq_call_in_job(proc.p, &ChainJob, &s), 0);
    EXPECT_TRUE(s.counted_done.Wait()) << "the counted side was shut out";
    // Setting stop ends whichever side is endless, so the threads can be joined and the chains
    // drain.
    s.stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(s.chains_done.Wait());
    EXPECT_FALSE(s.overlapped) << "loop work and a section ran at once";
  }
}

// ---- Log lines ------------------------------------------------------------------------------

struct Lines {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
};
// The handler is a plain function with no context argument, so the lines go to a global guarded by
// its own mutex.
Lines g_lines;

void Collect(uint8_t level, const char* text, int32_t len) {
  std::lock_guard lock(g_lines.mu);
  // Exactly len bytes are copied, so the check below also proves that the handler was given the
  // right length.
  g_lines.lines.emplace_back(level, std::string(text, static_cast<size_t>(len)));
}

TEST(LogTest, LinesUpToTheLevelReachTheHandlerWithTheirLength) {
  {
    std::lock_guard lock(g_lines.mu);
    g_lines.lines.clear();
  }
  const int saved = __juq_log_level;
  juq_set_log_handler(&Collect);
  __juq_log_level = 1;
  // With the level at 1 this line is dropped; the collected line shows that bug lines have level
  // 2.
  juq_bug_at("file.c", "fn", 42);  // level 2: filtered
  __juq_log_level = 7;
  juq_bug_at("file.c", "fn", 43);
  juq_set_log_handler(nullptr);
  juq_bug_at("file.c", "fn", 44);  // no handler: dropped
  __juq_log_level = saved;

  std::lock_guard lock(g_lines.mu);
  ASSERT_EQ(g_lines.lines.size(), 1u);
  EXPECT_EQ(g_lines.lines[0].first, 2);
  EXPECT_EQ(g_lines.lines[0].second, "BUG: broken invariant at file.c:43 in fn");
}

TEST(ErrorTest, EveryCodeInUseHasItsOwnText) {
  const uint32_t codes[] = {1, 2, 4, 5, 8, 9, 10, 12, 13, 34, 40, 70, 200, 203};
  std::set<std::string> texts;
  for (uint32_t code : codes) {
    std::string text = juq_strerror(code);
    EXPECT_NE(text, "unknown error") << code;
    texts.insert(text);
  }
  // The set holds only distinct texts, so equal sizes prove that no two codes share a text.
  EXPECT_EQ(texts.size(), std::size(codes));
  EXPECT_STREQ(juq_strerror(4294967295u), "unknown error");
  EXPECT_STREQ(juq_strerror(0), "success");

  const struct {
    int err;
    uint32_t code;
  } cases[] = {{0, 0}, {ENOMEM, 1}, {EINVAL, 2}, {ENOENT, 8}, {ECONNRESET, 9}, {ETIMEDOUT, 12},
               {ENOTCONN, 40}, {ECONNREFUSED, 40}, {EEXIST, 70}, {EPERM, 5}};
  // Both ENOTCONN and ECONNREFUSED map to 40.
  for (const auto& c : cases) EXPECT_EQ(juq_errno_to_err(c.err), c.code) << c.err;
}

TEST(AddressTest, ParseAndFormat) {
  const struct {
    const char* text;
    int result;
    const char* formatted;
  } cases[] = {
      {"127.0.0.1:7000", 0, "127.0.0.1:7000"},
      {"0.0.0.0:0", 0, "0.0.0.0:0"},
      {"[::1]:65535", 0, "[::1]:65535"},
      {"[fe80::1%2]:80", 0, "[fe80::1%2]:80"},
      {"127.0.0.1:65536", -EINVAL, nullptr},
      {"127.0.0.1", -EINVAL, nullptr},
      {"127.0.0.1:", -EINVAL, nullptr},
      {"localhost:80", -EINVAL, nullptr},
      {"::1:80", -EINVAL, nullptr},
      {"[::1]80", -EINVAL, nullptr},
      {"1.2.3.4:8x", -EINVAL, nullptr},
  };
  for (const auto& c : cases) {
    juq_netaddr a{};
    // The port is preset so that a failed parse which wrote into the address would show.
    a.port = 1234;
    ASSERT_EQ(juq_parse_netaddr(c.text, &a), c.result) << c.text;
    if (c.result != 0) {
      EXPECT_EQ(a.port, 1234) << "a failed parse changed the address: " << c.text;
      continue;
    }
    char buf[128];
    // The return value is the length of the formatted text, without its terminator.
    EXPECT_EQ(juq_format_netaddr(buf, sizeof(buf), &a), static_cast<int>(strlen(c.formatted)));
    EXPECT_STREQ(buf, c.formatted);
  }
  juq_netaddr a;
  ASSERT_EQ(juq_parse_netaddr("127.0.0.1:7000", &a), 0);
  char small[8];
  EXPECT_EQ(juq_format_netaddr(small, sizeof(small), &a), -ENOSPC);
  juq_netaddr unset{};
  char buf[64];
  EXPECT_EQ(juq_format_netaddr(buf, sizeof(buf), &unset), -EINVAL);
}

TEST(HostIdTest, ReadsHexadecimalIdentifiers) {
  const struct {
    const char* content;
    int result;
    uint64_t id;
  } cases[] = {
      {"000000000000001f\n", 0, 31},
      {"0xFFFFFFFFFFFFFFFF", 0, ~0ull},
      {"  abc  \n\n", 0, 0xabc},
      {"", -EINVAL, 0},
      {"12345678901234567", -EINVAL, 0},
      {"12 34", -EINVAL, 0},
      {"host-a", -EINVAL, 0},
  };
  // A unique file is made once and rewritten with each case's content.
  char path[] = "/tmp/juq-host-id-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& c : cases) {
    FILE* f = fopen(path, "w");
    fputs(c.content, f);
    fclose(f);
    // The id is preset to 7, so a failing load must leave it unchanged.
    juq_node_id id{7};
    EXPECT_EQ(juq_load_host_id(&id, path), c.result) << c.content;
    EXPECT_EQ(id.id, c.result == 0 ? c.id : 7u) << c.content;
  }
  unlink(path);
  juq_node_id id{7};
  EXPECT_EQ(juq_load_host_id(&id, "/nonexistent/juq/host_id"), -ENOENT);
}

TEST(MessageTest, CountsAndHoldsAreKeptHonestly) {
  juq_stats s0;
  juq_get_stats(&s0);
  // A size of 23 yields no message, while 64 gives one whose single chunk, index 0, covers all 64
  // bytes.
  EXPECT_EQ(juq_rpc_alloc_output_msg(23), nullptr);
  juq_msg* m = juq_rpc_alloc_output_msg(64);
  ASSERT_NE(m, nullptr);
  uint32_t cap = 0;
  auto* hdr = static_cast<juq_rpc_hdr*>(m->get_chunk(m, 0, &cap));
  EXPECT_EQ(cap, 64u);
  EXPECT_EQ(hdr->len, 64u);
  EXPECT_EQ(hdr->xid.val, 0u);
  EXPECT_EQ(m->get_chunk(m, 1, &cap), nullptr);

  juq_stats s1;
  juq_get_stats(&s1);
  EXPECT_EQ(s1.msgs_live - s0.msgs_live, 1);
  // A hold on a record that has none is reported, and taken all the same.
  juq_msg_io_sched(m);
  juq_stats s2;
  juq_get_stats(&s2);
  EXPECT_EQ(s2.bug_reports - s1.bug_reports, 1u);
  EXPECT_EQ(m->_iocount, 1);
  m->_iocount = 0;
  juq_process* proc;
  ASSERT_EQ(juq_process_alloc(&proc), 0);
  // The process is only allocated, never started; it serves as the section's target for the free.
  juq_move_to_coroutine(proc);  // messages are freed in a section
  juq_free_msg(m);
  juq_move_from_coroutine();
  juq_process_free(proc);
  juq_stats s3;
  juq_get_stats(&s3);
  EXPECT_EQ(s3.msgs_live, s0.msgs_live);

  void* p = __juq_malloc(10);
  juq_stats s4;
  juq_get_stats(&s4);
  EXPECT_EQ(s4.allocs_live - s3.allocs_live, 1);
  __juq_free(p);
  // Freeing null leaves the live-allocation count unchanged, as the final check shows.
  __juq_free(nullptr);
  juq_stats s5;
  juq_get_stats(&s5);
  EXPECT_EQ(s5.allocs_live, s3.allocs_live);
}

}  // namespace
