// The detector's clock on a machine made up here, so that the reads an interrupt stretches or another
// core's stamps, which a real run meets only now and then, come when the case says.
#include "record_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Time moves only when a read of the counter takes it or the program waits. The stamps run at 2.6 GHz
// from a start far from 0, the counter at 10 MHz, as on the machines the detector meets.
class MadeUpMachine {
public:
    struct Shape {
        unsigned nSlowEvery;     // every so many reads of the counter is slow; 0: none
        unsigned long long nSlowNs;
        bool bSampleAtEnd;       // a slow read reads the counter at its end, else at its start
        unsigned nOtherCoreEvery; // every so many stamps come from another core; 0: none
        long long llOtherCoreNs; // how far that core's counter is ahead (or behind)
    };

    explicit MadeUpMachine(const Shape& shape) : m_shape(shape) {}

    unsigned long long Stamp()
    {
        ++m_nStamps;
        long long llNs = static_cast<long long>(m_nNs);
        if (m_shape.nOtherCoreEvery != 0 && m_nStamps % m_shape.nOtherCoreEvery == 0)
            llNs += m_shape.llOtherCoreNs;
        return kFirstStamp + static_cast<unsigned long long>(llNs) * 26 / 10;
    }

    CounterRead Read()
    {
        ++m_nReads;
        const bool bSlow = m_shape.nSlowEvery != 0 && m_nReads % m_shape.nSlowEvery == 0;
        const unsigned long long nTook = bSlow ? m_shape.nSlowNs : kQuickReadNs;
        const unsigned long long nBeforeSample = bSlow && !m_shape.bSampleAtEnd ? 0 : bSlow ? nTook : nTook / 2;
        CounterRead read = {};
        read.nBefore = Stamp();
        m_nNs += nBeforeSample;
        read.nNs = m_nNs / 100 * 100;
        m_nNs += nTook - nBeforeSample;
        read.nAfter = Stamp();
        return read;
    }

    unsigned long long Ns() const { return m_nNs; }
    void Wait(unsigned long long nNs) { m_nNs += nNs; }

private:
    static const unsigned long long kFirstStamp = 5000000000000ull;
    static const unsigned long long kQuickReadNs = 80;
    Shape m_shape;
    unsigned long long m_nNs = 0;
    unsigned long long m_nStamps = 0;
    unsigned long long m_nReads = 0;
};

struct Call {
    unsigned long long nBeginNs; // the machine's time as the call began and as it ended
    unsigned long long nEndNs;
    unsigned long long nUs;      // the time the clock gave it
};

// A program that makes a call, waits nApartUs from its end, and calls again, as the paced fixture
// does under the real detector.
std::vector<Call> RunCalls(const MadeUpMachine::Shape& shape, size_t nCalls, unsigned long long nApartUs)
{
    MadeUpMachine machine(shape);
    RecordClock<MadeUpMachine> clock;
    clock.Start(machine);
    std::vector<Call> calls;
    for (size_t i = 0; i < nCalls; ++i) {
        Call call = {};
        call.nBeginNs = machine.Ns();
        call.nUs = clock.NowUs(machine, false);
        call.nEndNs = machine.Ns();
        calls.push_back(call);
        machine.Wait(nApartUs * 1000);
    }
    return calls;
}

// Calls 50 us apart, over a run long past the clock's settling: each time lies within its call, give
// or take what the rules allow, and no gap is shorter than the program waited, but for the rounding of
// whole microseconds on both sides.
TEST(RecordClock, TimesStayWithTheirCallsAndGapsAsLongAsTheProgramWaited)
{
    struct Case {
        const char* label;
        MadeUpMachine::Shape shape;
        unsigned long long nSlackUs; // how far a time may lie outside its call
        unsigned long long nShortestGapUs;
    };
    const unsigned long long kApartUs = 50;
    const Case kCases[] = {
        {"every read quick", {0, 0, false, 0, 0}, 1, kApartUs - 1},
        {"one read in five stretched to 5 us, the counter read at its end", {5, 5000, true, 0, 0}, 1, kApartUs - 1},
        {"one read in five stretched to 5 us, the counter read at its start", {5, 5000, false, 0, 0}, 1,
         kApartUs - 1},
        {"one read in three stretched to 900 ns, the counter read at its end", {3, 900, true, 0, 0}, 1,
         kApartUs - 1},
        {"one read in seven cut off for 2 ms", {7, 2000000, true, 0, 0}, 1, kApartUs - 1},
        // Only the promise holds here: not past the counter by more than a step, never backwards.
        {"one stamp in four from a core 30 us ahead", {0, 0, false, 4, 30000}, kClockStepUs, 0},
        {"one stamp in four from a core 30 us behind", {0, 0, false, 4, -30000}, kClockStepUs, 0},
    };
    for (const Case& test : kCases) {
        SCOPED_TRACE(test.label);
        const std::vector<Call> calls = RunCalls(test.shape, 4000, kApartUs);
        size_t nOutside = 0;
        size_t nTooSoon = 0;
        std::vector<unsigned long long> gaps;
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            nOutside += call.nUs + test.nSlackUs < call.nBeginNs / 1000 || call.nUs > call.nEndNs / 1000 + test.nSlackUs;
            if (i == 0)
                continue;
            ASSERT_GE(call.nUs, calls[i - 1].nUs) << "call " << i;
            gaps.push_back(call.nUs - calls[i - 1].nUs);
            nTooSoon += gaps.back() < test.nShortestGapUs;
        }
        EXPECT_EQ(nOutside, 0u) << "times outside their calls";
        EXPECT_EQ(nTooSoon, 0u) << "gaps shorter than the program waited";
        std::sort(gaps.begin(), gaps.end());
        if (test.nShortestGapUs != 0) {
            EXPECT_LE(gaps[gaps.size() / 2], kApartUs + 1) << "median gap";
        }
    }
}

} // namespace
