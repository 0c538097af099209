#pragma once
// The process's one QNetworkAccessManager, the transfer time-out its requests use and the
// overall deadline of a request to a vendor's API.
#include <chrono>

class QNetworkAccessManager;

namespace quillmere {

// Created on first use, owned by the application object; main thread only. Its redirect
// policy is same-origin; a request that needs another sets its own.
QNetworkAccessManager *sharedNetworkAccessManager();

// Time a transfer may go without progress before it is abandoned (60 s unless changed).
std::chrono::milliseconds networkTransferTimeout();
// For tests; returns the previous value.
std::chrono::milliseconds setNetworkTransferTimeout(std::chrono::milliseconds timeout);

// Time a request to a vendor's API may take from its start to its last byte, however
// steadily the bytes come (60 s unless changed).
std::chrono::milliseconds requestDeadline();
// For tests; returns the previous value.
std::chrono::milliseconds setRequestDeadline(std::chrono::milliseconds deadline);

} // namespace quillmere
