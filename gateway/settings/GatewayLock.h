// One writer at a time per gateway on this machine: a lock file per gateway (address and
// port) beside the local copies, taken with flock for the time of a save, so that Config_ROVAN
// and rovan-config runs never interleave their last look at the gateway's file and the
// rename over it. A second writer waits for the lock within its time-out, then is told who
// holds it. Writers on other machines are caught by the save's last look instead.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class TGatewayLock {
public:
    TGatewayLock() = default;
    ~TGatewayLock() { Release(); }
    TGatewayLock(const TGatewayLock&) = delete;
    TGatewayLock& operator=(const TGatewayLock&) = delete;

    // Takes the lock of pHost:pPort under pRoot (the copies' root folder), waiting at most
    // pWait. False when another holds it all that time (pHolder: who, as it wrote itself
    // in: program, process id, since when) or when the lock file cannot be made (pError);
    // pStop ends the wait early (false, nothing in pHolder or pError).
    bool Acquire(const std::string& pRoot, const std::string& pHost, unsigned pPort,
                 std::chrono::milliseconds pWait, std::string& pHolder, std::string& pError,
                 const std::function<bool()>& pStop = {});
    void Release();
    bool Held() const { return FFd >= 0; }

    // The lock file of a gateway: "<root>/locks/<address>+<port>.lock".
    static std::string LockPath(const std::string& pRoot, const std::string& pHost, unsigned pPort);

private:
    int FFd = -1;
};
