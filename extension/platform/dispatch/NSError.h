#pragma once

#include <string>

namespace varnel {

enum class NSErrorCode {
    failed,             // the operation failed; the description says why
    connectionInvalid,  // the connection ended (EOF, reset, over-long line, invalidate())
    timedOut,           // a synchronous request outlived its time limit; the connection stays
    remoteError,        // the peer answered the request with a JSON-RPC error
    replyInvalid,       // the peer's reply carried no result array
    messageTooLong,     // the message would exceed the line limit; it was not sent
};

// The control channel's errors are of the same kind.
using XPCErrorCode = NSErrorCode;

// An error as the platform reports it to a completion or an error handler.
struct NSError {
    NSErrorCode code = NSErrorCode::failed;
    std::string localizedDescription;
};

}  // namespace varnel
