// Real Modbus masters against TModbusServer on a pty: a libmodbus RTU client on the
// master end, and the mbpoll command-line master on the slave end.
#include "tests/serial_link/ServerTestUtils.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <modbus/modbus.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare environ. It is handed to posix_spawn so that the child
// gets this process's environment.
extern char** environ;

namespace {

// Runs a blocking master call on its own thread while the main thread pumps the
// connection's dispatcher, as a program's event loop would.
template <typename TCall> auto RunMaster(TPlainMainThreadDispatcher& ADispatcher, TCall ACall) {
    // Only the flag is atomic. The result is a plain variable, written before the flag is set and
    // read on this thread after the join, which orders the two accesses.
    std::atomic<bool> done{false};
    decltype(ACall()) result{};
    std::thread master([&] {
        result = ACall();
        done = true;
    });
    const bool finished = PumpUntil(
        ADispatcher, [&] { return done.load(); }, 10000ms);
    // The join comes before the check because a std::thread that is still joinable must not be
    // destroyed. A call that outlasts the 10 second pump is therefore still waited for, and then
    // reported as a failure.
    master.join();
    EXPECT_TRUE(finished);
    return result;
}

struct TModbusContextDeleter {
    void operator()(modbus_t* AContext) const { modbus_free(AContext); }
};
using TModbusContext = std::unique_ptr<modbus_t, TModbusContextDeleter>;

class LibmodbusMaster : public ::testing::Test {
protected:
    // The image and server are wired up before the connection opens, so a request finds its
    // handlers in place. With the limit at 100, addresses 0 to 99 exist and 100 is the first
    // illegal one.
    void SetUp() override {
        FImage.Attach(FServer);
        FImage.Limit = 100;
        FServer.SetConnection(&FConnection);
        OpenServerConnection(FConnection, FPty.SlaveName());
        // An RTU context that is never connected: it talks through the pty master.
        FContext.reset(modbus_new_rtu("/dev/null", 115200, 'N', 8, 1));
        ASSERT_TRUE(FContext);
        // The context borrows the descriptor of the pty master. modbus_free does not close it, so
        // the pty pair stays its owner.
        modbus_set_socket(FContext.get(), FPty.Master());
        modbus_set_slave(FContext.get(), 1);
        modbus_set_response_timeout(FContext.get(), 1, 0);
        // The worker purges the line when it starts.
        ASSERT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    }

    // Members are destroyed from the bottom up. The context goes before the pty whose descriptor
    // it uses, and the connection goes before both the pty and the dispatcher it was built on.
    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TModbusConnection FConnection{FDispatcher};
    TModbusServer FServer;
    TRegisterImage FImage;
    TModbusContext FContext;
};

TEST_F(LibmodbusMaster, ReadsAndWritesCoilsAndRegisters) {
    modbus_t* ctx = FContext.get();
    // The three values land in registers 10 to 12, so register 12 holds 0xFFFF. The single write
    // adds register 13, and the read of four from 10 spans both writes.
    const uint16_t values[] = {0x1111, 0x2222, 0xFFFF};
    EXPECT_EQ(RunMaster(FDispatcher, [&] { return modbus_write_registers(ctx, 10, 3, values); }),
              3);
    EXPECT_EQ(FImage.HoldingRegisters[12], 0xFFFF);
    EXPECT_EQ(RunMaster(FDispatcher, [&] { return modbus_write_register(ctx, 13, 0x4444); }), 1);
    uint16_t read[4] = {};
    EXPECT_EQ(RunMaster(FDispatcher, [&] { return modbus_read_registers(ctx, 10, 4, read); }), 4);
    EXPECT_EQ(read[0], 0x1111);
    EXPECT_EQ(read[3], 0x4444);

    // 99 is the highest address that exists under the limit of 100.
    FImage.InputRegisters[99] = 0xBEEF;
    EXPECT_EQ(RunMaster(FDispatcher, [&] { return modbus_read_input_registers(ctx, 99, 1, read); }),
              1);
    EXPECT_EQ(read[0], 0xBEEF);

    // Nine coils need a second data byte, in which only the lowest bit counts. Coil 21 starts as
    // the 0 at index 1 and is then set by the single write, so the read back begins 1, 1, 1, 1.
    const uint8_t bits[] = {1, 0, 1, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(RunMaster(FDispatcher, [&] { return modbus_write_bits(ctx, 20, 9, bits); }), 9);
    EXPECT_EQ(RunMaster(FDispatcher, [&] { return modbus_write_bit(ctx, 21, 1); }), 1);
    uint8_t coils[9] = {};
    EXPECT_EQ(RunMaster(FDispatcher, [&] { return modbus_read_bits(ctx, 20, 9, coils); }), 9);
    EXPECT_EQ(TBytes(coils, coils + 9), (TBytes{1, 1, 1, 1, 0, 0, 0, 0, 1}));

    // The read starts at 4, so input 5 shows up at index 1 of the three results.
    FImage.DiscreteInputs[5] = true;
    uint8_t inputs[3] = {};
    EXPECT_EQ(RunMaster(FDispatcher, [&] { return modbus_read_input_bits(ctx, 4, 3, inputs); }), 3);
    EXPECT_EQ(TBytes(inputs, inputs + 3), (TBytes{0, 1, 0}));
}

// libmodbus reports an exception reply as errno EMBXILFUN + code - 1.
int ExceptionCodeOf(int AErrno) {
    // EMBXILFUN itself gives 1, and the next errno value, for an illegal data address, gives 2.
    return AErrno - EMBXILFUN + 1;
}

TEST_F(LibmodbusMaster, SeesExceptionCodes) {
    modbus_t* ctx = FContext.get();
    uint16_t read[2] = {};
    auto errorOf = [&](auto ACall) {
        // errno belongs to the calling thread, so it has to be picked up inside the call that runs
        // on the master thread. Reading it after RunMaster returns would see the main thread's
        // value.
        return RunMaster(FDispatcher, [&] { return ACall() == -1 ? errno : 0; });
    };
    // libmodbus checks counts itself, so the bad ones go out as raw requests; the reply
    // to a raw request is not interpreted, so its code is read from the bytes.
    auto rawExceptionCode = [&](TBytes APdu) {
        // The bytes start with the slave address, followed by the function code, and libmodbus
        // appends the CRC. An exception reply has 5 bytes: address, function with the top bit set,
        // code and two CRC bytes. Any other shape yields -1, which matches no expected code.
        return RunMaster(FDispatcher, [&] {
            uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH] = {};
            if (modbus_send_raw_request(ctx, APdu.data(), static_cast<int>(APdu.size())) == -1 ||
                modbus_receive_confirmation(ctx, reply) != 5 || reply[1] != (APdu[1] | 0x80))
                return -1;
            return int{reply[2]};
        });
    };
    // Function 8 is not among those the image's OnAcceptCommand lets through, so the reply is
    // illegal function.
    EXPECT_EQ(rawExceptionCode({0x01, 0x08, 0x00, 0x00, 0x12, 0x34}), 1);
    // Register 99 exists but 100 does not, so a range that is only partly valid is refused as a
    // whole.
    EXPECT_EQ(ExceptionCodeOf(errorOf([&] { return modbus_read_registers(ctx, 99, 2, read); })), 2);
    // The count 0x7E is 126, one more than the 125 registers the Modbus standard allows in a
    // single read.
    EXPECT_EQ(rawExceptionCode({0x01, 0x03, 0x00, 0x00, 0x00, 0x7E}), 3);
    // This replaces the image's handler. The value 7 must not reach the master, because the
    // exception emitted from inside the handler takes the place of the normal reply.
    FServer.OnGetHoldingRegisterValue = [](TModbusServer* ASender, uint16_t, uint16_t& AValue) {
        AValue = 7;
        ASender->EmitExceptionReply(seServerBusy);
    };
    EXPECT_EQ(ExceptionCodeOf(errorOf([&] { return modbus_read_registers(ctx, 0, 2, read); })), 6);
}

TEST_F(LibmodbusMaster, PerformsABroadcastWriteWithoutReplying) {
    modbus_set_slave(FContext.get(), MODBUS_BROADCAST_ADDRESS);
    // No reply will come, so the timeout is cut to 300000 microseconds, or 0.3 seconds. The result
    // of the write is ignored, since the check is on the image and on the silent line.
    modbus_set_response_timeout(FContext.get(), 0, 300000);
    const uint16_t values[] = {0xAAAA, 0x5555};
    RunMaster(FDispatcher, [&] { return modbus_write_registers(FContext.get(), 40, 2, values); });
    // Without a reply to mark the end of the write, the test pumps the dispatcher until the value
    // appears in the image.
    ASSERT_TRUE(PumpUntil(FDispatcher, [&] { return FImage.HoldingRegisters[41] == 0x5555; }));
    EXPECT_EQ(FImage.HoldingRegisters[40], 0xAAAA);
    // Whatever libmodbus waited for, nothing comes back on the line.
    FDispatcher.WaitAndProcess(200ms);
    pollfd item{FPty.Master(), POLLIN, 0};
    EXPECT_EQ(::poll(&item, 1, 300), 0);
}

#ifdef MBPOLL_EXECUTABLE

// mbpoll opens a device path, so here the connection takes the pty master through the
// hooked-port handle and mbpoll opens the slave through a symlink.
class MbpollMaster : public ::testing::Test {
protected:
    void SetUp() override {
        FImage.Attach(FServer);
        FImage.Limit = 100;
        FServer.SetConnection(&FConnection);
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/rovan-mbpoll-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDirectory = pattern;
        FLink = FDirectory / "ttyMB";
        std::filesystem::create_symlink(FPty.SlaveName(), FLink);
        // The port layer reads what is queued without blocking; a hooked handle must be
        // non-blocking like the ports the connection opens itself.
        ::fcntl(FPty.Master(), F_SETFL, ::fcntl(FPty.Master(), F_GETFL) | O_NONBLOCK);
        // With the hook on, the handle comes from the event and not from a port name, which is why
        // the name passed on opening can be a dummy. Both settings must be made before the
        // connection opens.
        FConnection.SetHookExistingPort(true);
        FConnection.OnGetHookedPortHandle = [this](TModbusConnection*, int& AHandle) {
            AHandle = FPty.Master();
        };
        OpenServerConnection(FConnection, "unused");
        ASSERT_TRUE(WaitForWorkerIdle(FDispatcher, FConnection));
    }
    // The connection closes before the directory is removed. The error_code overload keeps a
    // failed removal from throwing out of the teardown.
    void TearDown() override {
        FConnection.Close();
        std::error_code ignored;
        std::filesystem::remove_all(FDirectory, ignored);
    }

    // Status stays -1 when the program could not be started, ran out of time or was ended by a
    // signal. Otherwise it is the exit code.
    struct TRun {
        int Status = -1;
        std::string Output;
    };

    // Runs mbpoll with the given arguments and the link as device, bounded in time.
    TRun Mbpoll(std::vector<std::string> AArgs, std::vector<std::string> AValues = {}) {
        // The order matters to mbpoll: options first, then the device, then any values. Values
        // after the device make it a write, and without them it reads. The -1 option asks for a
        // single poll, so the program ends by itself.
        std::vector<std::string> all = {
            MBPOLL_EXECUTABLE, "-m", "rtu", "-b", "115200", "-P", "none", "-1", "-o", "1"};
        all.insert(all.end(), AArgs.begin(), AArgs.end());
        all.push_back(FLink.string());
        all.insert(all.end(), AValues.begin(), AValues.end());
        // The pointers lead into the strings of the list above, so that list must not change from
        // here until the spawn. The array ends with a null pointer, as posix_spawn requires.
        std::vector<char*> argv;
        for (auto& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Both ends close on exec, while the copies made as descriptors 1 and 2 stay open in the
        // child. The parent closes its own write end after the spawn; otherwise the read loop
        // below would never see the end of the output.
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
        pid_t pid = -1;
        // posix_spawn returns the error number directly and does not search PATH, so the
        // executable must be given as a path.
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        TRun run;
        if (spawned != 0) {
            ::close(pipeEnds[0]);
            return run;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int status = 0;
        bool ended = false;
        // The child waits for replies that need this thread to pump the dispatcher, so a blocking
        // waitpid would stall both sides. WNOHANG lets the loop switch between pumping for 5 ms
        // and checking for the exit.
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            FDispatcher.WaitAndProcess(5ms);
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        // A child past the deadline is killed and then reaped, so no zombie is left. The flag
        // stays false, which keeps the status at -1.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // Output is collected only after the child has ended, so it has to fit in the pipe's
        // buffer. A child blocked on a full pipe would run into the deadline.
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
            run.Output.append(buffer, static_cast<size_t>(count));
        ::close(pipeEnds[0]);
        run.Status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    TPlainMainThreadDispatcher FDispatcher;
    TPtyPair FPty;
    TModbusConnection FConnection{FDispatcher};
    TModbusServer FServer;
    TRegisterImage FImage;
    std::filesystem::path FDirectory;
    std::filesystem::path FLink;
};

TEST_F(MbpollMaster, WritesAndReadsHoldingRegisters) {
    // Type 4 selects holding registers and -0 makes the addresses start at zero, so the three
    // values go to registers 5, 6 and 7.
    const TRun write = Mbpoll({"-a", "1", "-t", "4", "-0", "-r", "5"}, {"7", "8", "9"});
    EXPECT_EQ(write.Status, 0) << write.Output;
    EXPECT_EQ(FImage.HoldingRegisters[5], 7);
    EXPECT_EQ(FImage.HoldingRegisters[7], 9);
    // Register 8 is set directly in the image, so the read of four from 5 proves that mbpoll
    // fetches live values and not just what it wrote.
    FImage.HoldingRegisters[8] = 4242;
    const TRun read = Mbpoll({"-a", "1", "-t", "4", "-0", "-r", "5", "-c", "4"});
    EXPECT_EQ(read.Status, 0) << read.Output;
    EXPECT_NE(read.Output.find("[5]: \t7"), std::string::npos) << read.Output;
    EXPECT_NE(read.Output.find("[8]: \t4242"), std::string::npos) << read.Output;
}

TEST_F(MbpollMaster, WritesAndReadsCoils) {
    // Type 0 selects coils. The values 1, 0, 1 go to coils 3, 4 and 5.
    const TRun write = Mbpoll({"-a", "1", "-t", "0", "-0", "-r", "3"}, {"1", "0", "1"});
    EXPECT_EQ(write.Status, 0) << write.Output;
    EXPECT_TRUE(FImage.Coils[3]);
    EXPECT_FALSE(FImage.Coils[4]);
    EXPECT_TRUE(FImage.Coils[5]);
    const TRun read = Mbpoll({"-a", "1", "-t", "0", "-0", "-r", "5", "-c", "1"});
    EXPECT_EQ(read.Status, 0) << read.Output;
    EXPECT_NE(read.Output.find("[5]: \t1"), std::string::npos) << read.Output;
}

TEST_F(MbpollMaster, FailsOnAnIllegalAddress) {
    // Type 3 selects input registers. The range covers 99, which exists, and 100, which does not,
    // so the whole read fails and mbpoll exits with 1.
    const TRun read = Mbpoll({"-a", "1", "-t", "3", "-0", "-r", "99", "-c", "2"});
    EXPECT_EQ(read.Status, 1) << read.Output;
    EXPECT_NE(read.Output.find("Illegal data address"), std::string::npos) << read.Output;
}

#endif

} // namespace
