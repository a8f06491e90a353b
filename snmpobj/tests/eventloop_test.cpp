// Time values, the event queue list, its wait loops and the application
// descriptor and timer queues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "noresolver.h"
#include "eventlist.h"
#include "msectime.h"
#include "msgqueue.h"
#include "platform/clock.h"
#include "userdefined.h"
#include "usertimeout.h"

using namespace Quorvel;

namespace {

// Checks the carry and borrow between the two fields, then that an infinite time compares and adds
// as a value of its own.
TEST(MsecTime, ArithmeticAndOrder) {
  struct Case {
    int64_t s, ms, add, wantS, wantMs;
  } cases[] = {
      {10, 999, 1, 11, 0},    {10, 0, -1, 9, 999},    {10, 500, -200, 10, 300},
      {10, 0, 2500, 12, 500}, {10, 300, -1300, 9, 0}, {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    MsecTime t(c.s, c.ms);
    // The operators are given a magnitude here, so a negative step is negated and goes to the
    // subtraction: 10.300 with -1300 becomes a subtraction of 1300 and gives 9.000, while 10.999
    // plus 1 carries to 11.000.
    if (c.add >= 0)
      t += c.add;
    else
      t -= -c.add;
    EXPECT_EQ(t.seconds(), c.wantS) << c.s << "." << c.ms << " + " << c.add;
    EXPECT_EQ(t.milliseconds(), c.wantMs) << c.s << "." << c.ms << " + " << c.add;
  }
  timeval tv{1, 250000};
  MsecTime t(5, 900);
  // The microseconds of the timeval count as milliseconds: 1 s and 250000 us are 1250 ms, so 5900
  // becomes 7150 and the subtraction brings back 5900.
  t += tv;
  EXPECT_EQ(t.to_ms(), 7150);
  t -= tv;
  EXPECT_EQ(t.to_ms(), 5900);

  MsecTime inf;
  inf.set_infinite();
  // The seconds value is beyond 32 bits, so the order must hold for large finite times as well.
  MsecTime big(4000000000LL, 999);
  EXPECT_TRUE(inf > big);
  EXPECT_TRUE(big < inf);
  EXPECT_TRUE(inf == inf);
  EXPECT_FALSE(inf < inf);
  // Infinity absorbs arithmetic. If a step changed it, an entry without a due time could turn into
  // one that falls due.
  inf += 500;
  EXPECT_TRUE(inf.is_infinite());
  inf -= 500;
  EXPECT_TRUE(inf.is_infinite());
  EXPECT_TRUE(MsecTime(3, 1) > MsecTime(3, 0));
  EXPECT_TRUE(MsecTime(2, 999) < MsecTime(3, 0));
}

TEST(MsecTime, DeltaToTimeval) {
  timeval tv{};
  // The object is the start and the argument the end: 12.100 less 10.900 is 1.200 s, split into 1
  // s and 200000 us.
  MsecTime(10, 900).delta_to_timeval(MsecTime(12, 100), tv);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 200000);
  // An end before the start gives zero rather than a negative interval. Both fields must be
  // overwritten, as tv still holds 1.2 s from the call above.
  MsecTime(12, 100).delta_to_timeval(MsecTime(10, 900), tv);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  MsecTime inf;
  inf.set_infinite();
  // An infinite end becomes a large finite interval, since a timeval has no infinite value.
  MsecTime(1, 0).delta_to_timeval(inf, tv);
  EXPECT_EQ(tv.tv_sec, 1000000000);
  // Text form: HH:MM:SS.mmm
  MsecTime t(0, 7);
  std::string text = t.to_text();
  // Eight characters of time plus ".007" make 12. The digits before the dot are not compared.
  ASSERT_EQ(text.size(), 12u) << text;
  EXPECT_EQ(text.substr(8), ".007");
}

// A queue driven by the test.
struct FakeQueue : CEvents {
  // A count of 0 makes the list pass over this queue, whatever its other fields say.
  int entries = 1;
  int done = 0;
  bool has_due = false;
  MsecTime due{0, 0};
  int fd = -1;
  int events = 0, timeouts = 0;
  std::vector<int>* order = nullptr;
  int tag = 0;
  // Returns 1 and leaves t alone when nothing is due, and 0 with t filled in otherwise.
  int next_timeout(MsecTime& t) override {
    if (!has_due) return 1;
    t = due;
    return 0;
  }
  // Asks for readability only, and for nothing while fd is -1.
  void fill_fd_sets(int& bound, fd_set& r, fd_set&, fd_set&) override {
    if (fd >= 0) add_fd(fd, r, bound);
  }
  int entry_count() override { return entries; }
  int handle_events(int, const fd_set& r, const fd_set&, const fd_set&) override {
    if (order) order->push_back(tag);
    if (fd >= 0 && FD_ISSET(fd, &r)) {
      char c;
      // Taking the byte out of the pipe also stops the descriptor from being reported ready in the
      // next pass.
      if (read(fd, &c, 1) == 1) ++events;
    }
    return tag;
  }
  int handle_timeouts(const MsecTime&) override {
    ++timeouts;
    return tag;
  }
  int is_done() override { return done; }
};

TEST(EventQueueList, OrderExitRequestsAndSkippedQueues) {
  EventQueueList list;
  // A new list already holds four queues of its own, so the three added below make seven.
  EXPECT_EQ(list.queue_count(), 4);
  std::vector<int> order;
  auto* a = new FakeQueue;
  a->tag = 1;
  a->order = &order;
  auto* b = new FakeQueue;
  b->tag = 2;
  b->order = &order;
  auto* empty = new FakeQueue;
  empty->tag = 3;
  empty->order = &order;
  empty->entries = 0;
  empty->done = 7;
  list.add_queue(a);
  list.add_queue(b);
  list.add_queue(empty);
  EXPECT_EQ(list.queue_count(), 7);
  fd_set r, w, e;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_ZERO(&e);
  // Newest first; a queue without entries is never asked.
  EXPECT_EQ(list.dispatch_ready(0, r, w, e), 1);
  // The tags show the order of the calls: b, added after a, comes first. The result 1 equals the
  // tag of a, the last one asked.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  // The queue without entries has done set to 7, yet the answer is 0, so it is passed over here
  // too.
  EXPECT_EQ(list.is_finished(), 0);
  a->done = 5;
  EXPECT_EQ(list.is_finished(), 5);
  a->done = 0;
  // Requests are counted, not merged into a flag. Each is_finished() call uses up one and returns
  // 1 before it looks at the queues, so the 9 of b shows only on the third call.
  list.request_loop_exit();
  list.request_loop_exit();
  b->done = 9;
  EXPECT_EQ(list.exit_requests(), 2);
  EXPECT_EQ(list.is_finished(), 1);
  EXPECT_EQ(list.is_finished(), 1);
  EXPECT_EQ(list.is_finished(), 9);
  EXPECT_EQ(list.exit_requests(), 0);

  MsecTime t;
  a->has_due = true;
  a->due = MsecTime(500, 0);
  b->has_due = true;
  b->due = MsecTime(400, 5);
  empty->has_due = true;
  empty->due = MsecTime(1, 0);
  // The earliest due time among queues with entries wins: 400.005 of b beats 500.000 of a, and the
  // 1.000 of the empty queue is ignored.
  EXPECT_EQ(list.earliest_timeout(t), 0);
  EXPECT_EQ(t, MsecTime(400, 5));
}

TEST(EventLoop, NothingDueAndUnknownRequest) {
  // With no queue holding entries there is no next event.
  EXPECT_EQ(time_to_next_event(), INT64_MAX);
  Pdu pdu;
  // An id that no request holds returns -5 at once instead of waiting for an answer that cannot
  // come.
  EXPECT_EQ(wait_for_response(4242, pdu), -5);
  int bound = 7;
  fd_set r, w, e;
  // The bound is an output: the 7 put in must be replaced by 0 when no descriptor is registered.
  get_event_fd_sets(bound, r, w, e);
  EXPECT_EQ(bound, 0);
}

TEST(EventLoop, PastDueTimeDoesNotBlockAndFutureBlocksInPoll) {
  auto* q = new FakeQueue;
  q->has_due = true;
  // A default MsecTime is the current time, so this due time lies five seconds back.
  q->due = MsecTime();
  q->due -= 5000;
  event_queue_list().add_queue(q);
  // The manual clock is not on yet, so real time is measured; one second leaves room for a slow
  // machine.
  auto start = std::chrono::steady_clock::now();
  wait_events();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
  EXPECT_EQ(q->timeouts, 1);

  // A due time ahead: the manual clock shows that the wait went into the
  // clock seam's poll for exactly the time until it.
  qvsrv::clk::SetManualForTesting(true);
  // Set afresh after the clock switch, so that the due time and the wait use the same clock.
  q->due = MsecTime();
  q->due += 3000;
  int64_t before = qvsrv::clk::MonoMs();
  // The bound fits 3000 ms counted in hundredths of a second, with one taken off for rounding.
  EXPECT_GE(time_to_next_event(), 299);
  wait_events();
  int64_t waited = qvsrv::clk::MonoMs() - before;
  EXPECT_GE(waited, 2990);
  EXPECT_LE(waited, 3010);
  EXPECT_EQ(q->timeouts, 2);

  // A ready descriptor ends the wait at once.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  q->fd = p[0];
  q->due = MsecTime();
  q->due += 60000;
  // Written before the wait, so the descriptor is ready from the start. With the due time 60000 ms
  // ahead, a wait that ignored it would move the clock far past the limit of 100.
  ASSERT_EQ(write(p[1], "x", 1), 1);
  before = qvsrv::clk::MonoMs();
  wait_events();
  EXPECT_LT(qvsrv::clk::MonoMs() - before, 100);
  EXPECT_EQ(q->events, 1);
  qvsrv::clk::SetManualForTesting(false);
  q->entries = 0;  // out of the way of later tests
  // The queue stays on the shared list, and the system may give the closed number to another file.
  q->fd = -1;
  close(p[0]);
  close(p[1]);
}

// What the callbacks below saw, in call order. A timer callback adds only an id, so fds stays
// empty for timers.
struct Fired {
  std::vector<uint64_t> ids;
  std::vector<int> fds;
};

void OnTimer(void* data, uint64_t id) { static_cast<Fired*>(data)->ids.push_back(id); }
void OnFd(void* data, int fd, uint64_t id) {
  auto* f = static_cast<Fired*>(data);
  f->ids.push_back(id);
  f->fds.push_back(fd);
  // Empties a readable descriptor so that the next pass does not report it again. For a pipe's
  // write end the read fails, and the result is dropped on purpose.
  char buf[8];
  (void)!read(fd, buf, sizeof buf);
}

// Ids start at 1 in each queue and are not reused: after 1 and 2, removing 1 still makes the next
// one 3. These local queues are never run, so the null data pointer never reaches a callback.
TEST(UserQueues, IdsCountPerQueue) {
  CUTEventQueue t;
  EXPECT_EQ(t.add(1000, OnTimer, nullptr), 1u);
  EXPECT_EQ(t.add(1000, OnTimer, nullptr), 2u);
  t.remove(1);
  EXPECT_EQ(t.add(1000, OnTimer, nullptr), 3u);
  t.remove(99);  // nothing
  EXPECT_EQ(t.entry_count(), 2);
  CUDEventQueue d;
  EXPECT_EQ(d.add(0, ud_read, OnFd, nullptr), 1u);
  EXPECT_EQ(d.add(0, ud_read, OnFd, nullptr), 2u);
  d.remove(1);
  d.remove(42);
  EXPECT_EQ(d.add(0, ud_read, OnFd, nullptr), 3u);
  EXPECT_EQ(d.entry_count(), 2);
  MsecTime due;
  // Descriptor entries have no due time, which has its own status, different from the 1 of an
  // empty timer queue below.
  EXPECT_EQ(d.next_timeout(due), -16);
  CUTEventQueue none;
  EXPECT_EQ(none.next_timeout(due), 1);
}

TEST(UserQueues, TimersFireOnceEarliestFirst) {
  qvsrv::clk::SetManualForTesting(true);
  Fired f;
  // Added latest first, so the firing order must come from the due times and not from the order of
  // insertion.
  uint64_t late = add_user_timer_event(300, OnTimer, &f);
  uint64_t early = add_user_timer_event(100, OnTimer, &f);
  uint64_t now = add_user_timer_event(0, OnTimer, &f);
  poll_events();
  EXPECT_EQ(f.ids, (std::vector<uint64_t>{now}));
  // Each wait moves the manual clock to the next due time and fires that timer: first the one at
  // 100 ms, then the one at 300 ms.
  wait_events();
  wait_events();
  EXPECT_EQ(f.ids, (std::vector<uint64_t>{now, early, late}));
  EXPECT_EQ(timer_callback_queue()->entry_count(), 0);
  // Removed before it was due: never fires.
  uint64_t gone = add_user_timer_event(10, OnTimer, &f);
  remove_user_timer_event(gone);
  // Goes well past the 10 ms, so a timer still in the queue would fire in the next poll.
  qvsrv::clk::AdvanceForTesting(50);
  poll_events();
  EXPECT_EQ(f.ids.size(), 3u);
  qvsrv::clk::SetManualForTesting(false);
}

struct Rearm {
  int calls = 0;
  uint64_t self = 0;
};

void OnRearm(void* data, uint64_t id) {
  auto* r = static_cast<Rearm*>(data);
  ++r->calls;
  remove_user_timer_event(id);  // already out of the queue: harmless
  // Stops after the third call. The new timer is due at once, which is what tempts a pass to run
  // it again.
  if (r->calls < 3) r->self = add_user_timer_event(0, OnRearm, r);
}

// A timer added by a callback has to wait for the next pass; otherwise the first poll would make
// all three calls, and a callback that always rearms would never let the pass end. The fourth poll
// finds nothing left.
TEST(UserQueues, TimerCallbackThatRearmsRunsOncePerPass) {
  Rearm r;
  add_user_timer_event(0, OnRearm, &r);
  poll_events();
  EXPECT_EQ(r.calls, 1);
  poll_events();
  EXPECT_EQ(r.calls, 2);
  poll_events();
  poll_events();
  EXPECT_EQ(r.calls, 3);
  EXPECT_EQ(timer_callback_queue()->entry_count(), 0);
}

TEST(UserQueues, DescriptorMasksAndCallbacks) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Fired f;
  uint64_t wid = add_user_descriptor_event(p[1], ud_write, OnFd, &f);
  int bound = 0;
  fd_set r, w, e;
  get_event_fd_sets(bound, r, w, e);
  EXPECT_TRUE(FD_ISSET(p[1], &w));
  EXPECT_FALSE(FD_ISSET(p[1], &r));
  EXPECT_FALSE(FD_ISSET(p[1], &e));
  // The bound is the highest descriptor plus one, as select() expects it.
  EXPECT_EQ(bound, p[1] + 1);
  poll_events();  // a pipe's write end is writable at once
  ASSERT_FALSE(f.ids.empty());
  EXPECT_EQ(f.ids[0], wid);
  EXPECT_EQ(f.fds[0], p[1]);
  remove_user_descriptor_event(wid);

  // Clears the record for the read half. The write entry is removed before this, or it would add
  // its id in each pass.
  f = Fired{};
  uint64_t rid = add_user_descriptor_event(p[0], ud_read, OnFd, &f);
  poll_events();
  EXPECT_TRUE(f.ids.empty());  // nothing to read yet
  ASSERT_EQ(write(p[1], "ab", 2), 2);
  wait_events();
  EXPECT_EQ(f.ids, (std::vector<uint64_t>{rid}));
  EXPECT_EQ(f.fds, (std::vector<int>{p[0]}));
  remove_user_descriptor_event(rid);
  remove_user_descriptor_event(rid);  // nothing
  EXPECT_EQ(fd_callback_queue()->entry_count(), 0);
  close(p[0]);
  close(p[1]);
}

// The id stack has a 0 at the bottom that popping does not remove. The queue is done when the id
// on top is not 0 and no entry holds it, as with 77 here.
TEST(RequestQueue, IdStackAndRemoval) {
  CSNMPMessageQueue q;
  EXPECT_EQ(q.is_done(), 0);  // only the bottom 0
  EXPECT_EQ(q.pop_id(), 0u);
  EXPECT_EQ(q.is_done(), 0);
  q.push_id(77);
  EXPECT_EQ(q.is_done(), 1);  // no entry holds 77
  EXPECT_EQ(q.pop_id(), 77u);
  // Removing an id that is not queued reports -14.
  EXPECT_EQ(q.remove_by_id(5), -14);
  MsecTime due;
  EXPECT_EQ(q.next_timeout(due), 1);
}

}  // namespace

namespace {

void AskExit(void* data, uint64_t) {
  ++*static_cast<int*>(data);
  request_event_loop_exit();
}

TEST(EventLoop, RunsUntilAnExitRequest) {
  qvsrv::clk::SetManualForTesting(true);
  int calls = 0;
  add_user_timer_event(250, AskExit, &calls);
  int64_t before = qvsrv::clk::MonoMs();
  // The timer's request makes the loop end with 1 and is used up by that, so no request is left
  // over to stop a later loop.
  EXPECT_EQ(run_event_loop(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_GE(qvsrv::clk::MonoMs() - before, 250);
  EXPECT_EQ(event_queue_list().exit_requests(), 0);
  qvsrv::clk::SetManualForTesting(false);
}

}  // namespace
