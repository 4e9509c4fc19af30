// The runtime kit shared by every module: errors and results, UTF-8 and base64, and the
// asynchronous runtime (tasks, their sets and handles, channels and watches, the wait for the
// first ready source, deadlines and tickers, the lock, notices, the in-memory pipe, the accept
// loop).
#pragma once

#include "os/error.hpp"
#include "runtime/async.hpp"
#include "runtime/base64.hpp"
#include "runtime/channel.hpp"
#include "runtime/join.hpp"
#include "runtime/listener.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notice.hpp"
#include "runtime/pipe.hpp"
#include "runtime/select.hpp"
#include "runtime/utf8.hpp"
