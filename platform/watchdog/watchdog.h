#pragma once

// systemd's service watchdog: with WatchdogSec= in its unit, systemd
// expects "WATCHDOG=1" from the process at least that often and ends and
// restarts it when the pings stop. The heartbeat here sends them only
// while every thread that does the recording makes progress: each event
// loop (camera threads, playlist threads) turns a timer every second, and
// checks (the writer threads: no file call running for too long) are
// asked. A process with one thread stuck for good is then restarted even
// though its other threads still run. Without NOTIFY_SOCKET (not started
// by systemd, or a unit without the watchdog) all of this does nothing.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace watchdog {

// The ping period systemd asks of this process; zero when it asks none.
std::chrono::microseconds Period();

// Tells systemd that start-up is done (Type=notify).
void NotifyReady();

// With the watchdog on: a timer on io shows every second that its loop
// turns; the heartbeat takes the loop for stuck once it has not for
// kLoopStuckAfter. name names it in the log.
void WatchLoop(asio::io_context& io, std::string name);
constexpr std::chrono::seconds kLoopStuckAfter{10};

// With the watchdog on: asked at every beat; returns what has stopped
// making progress, or the empty text when all is well.
void AddCheck(std::function<std::string()> check);

// With the watchdog on, starts the heartbeat thread: every half period it
// asks every loop and check, and pings when all make progress. Once one
// has not, it logs one line saying which and pings no more: systemd ends
// the process at its watchdog timeout.
void StartHeartbeat();

// One beat's verdict, for tests: what is stuck ("" when nothing).
std::string StuckNow();

}  // namespace watchdog
