#pragma once

// The record's clock. The performance counter is exact, but under Wine each read is a call into the
// Unix side, some 75 ns (more than the rest of a hook on x86). So it is read at most once every
// kClockStepUs of the processor's time-stamp counter, and between reads the time is the last read plus
// the stamps since, at a rate measured against the counter over the whole run. Whatever the stamps do
// (a rate still rough, another core's counter behind or ahead), a time is never more than kClockStepUs
// past the counter's, nor before a time given already.
//
// Plain C++ and no platform calls: a Source gives the readings, so that the rules can be tried on a
// machine the test makes up. A Source has
//   unsigned long long Stamp();  the time-stamp counter
//   CounterRead Read();          the performance counter, with a stamp taken either side of it

struct CounterRead {
    unsigned long long nNs;     // the counter's time since the start
    unsigned long long nBefore; // stamps taken just before and just after reading it
    unsigned long long nAfter;
};

const unsigned long long kClockStepUs = 100;
// The time of a read is set at the middle of its two stamps, so a read is the clock's anchor only when
// it took no longer than this: one that an interrupt stretched to a few microseconds would set every
// time until the next read that much off, and the gap across that next read short by as much.
const unsigned long long kClockReadNs = 1000;
// Until the run is old enough to measure the rate by, the limit in stamps: some microseconds on any
// processor of these years. Those reads are the start of the rate, not anchors to measure time from.
const unsigned long long kClockReadStamps = 20000;
// Until the run is this old, every time is read from the counter: the rate is not known well yet.
const unsigned long long kClockSettleUs = 10000;
// The start is the quickest of this many reads: the rate is measured from it for the whole run.
const int kClockStartReads = 8;

// The clock counts in 1/1024 us, so that whole microseconds are a shift: a division of 64 bits is a
// library call on x86, on every hooked call.
const unsigned kClockFractionBits = 10;

// Start before the first NowUs. Constant-initialised: the detector has no start-up code to run a constructor.
template <class Source>
class RecordClock {
public:
    void Start(Source& source)
    {
        unsigned long long nQuickest = ~0ull;
        for (int nTry = 0; nTry < kClockStartReads; ++nTry) {
            const CounterRead read = source.Read();
            if (read.nAfter < read.nBefore || read.nAfter - read.nBefore >= nQuickest)
                continue;
            nQuickest = read.nAfter - read.nBefore;
            m_nStartNs = read.nNs;
            m_nStartStamp = read.nBefore + nQuickest / 2;
        }
        m_nReadTicks = Ticks(m_nStartNs);
        m_nReadStamp = m_nStartStamp;
    }

    // Microseconds since the start. bExact: from the counter, whatever the stamps say.
    unsigned long long NowUs(Source& source, bool bExact)
    {
        const unsigned long long nStamp = source.Stamp();
        unsigned long long nTicks = 0;
        if (!bExact && nStamp >= m_nReadStamp && nStamp - m_nReadStamp < m_nStepStamps) {
            nTicks = m_nReadTicks + (((nStamp - m_nReadStamp) * m_nTicksPerStampQ32) >> 32);
        } else {
            const CounterRead read = source.Read();
            nTicks = Ticks(read.nNs);
            Anchor(read);
        }
        // In fractions until here, so that a time is rounded down once, not once for the anchor and
        // again for the stamps since.
        if (nTicks < m_nLastTicks)
            nTicks = m_nLastTicks;
        m_nLastTicks = nTicks;
        return nTicks >> kClockFractionBits;
    }

private:
    static unsigned long long Ticks(unsigned long long nNs)
    {
        // Split so that the product cannot overflow however long the program runs.
        return ((nNs / 1000) << kClockFractionBits) + ((nNs % 1000) << kClockFractionBits) / 1000;
    }

    // A read that took too long is used for its own call's time only: the next call reads again.
    void Anchor(const CounterRead& read)
    {
        if (read.nAfter < read.nBefore || read.nAfter - read.nBefore > kClockReadStamps)
            return;
        const unsigned long long nTook = read.nAfter - read.nBefore;
        const unsigned long long nMiddle = read.nBefore + nTook / 2;
        if (read.nNs >= m_nStartNs + kClockSettleUs * 1000 && nMiddle > m_nStartStamp) {
            const double dNsPerStamp =
                static_cast<double>(read.nNs - m_nStartNs) / static_cast<double>(nMiddle - m_nStartStamp);
            // Judged by the rate it gives, too: the first rate must not come from a slow read either.
            if (static_cast<double>(nTook) * dNsPerStamp > static_cast<double>(kClockReadNs))
                return;
            const double dTicksPerStamp = dNsPerStamp * static_cast<double>(1u << kClockFractionBits) / 1000.0;
            m_nTicksPerStampQ32 = static_cast<unsigned long long>(dTicksPerStamp * 4294967296.0);
            m_nStepStamps = static_cast<unsigned long long>(static_cast<double>(kClockStepUs * 1000) / dNsPerStamp);
        }
        m_nReadTicks = Ticks(read.nNs);
        m_nReadStamp = nMiddle;
    }

    unsigned long long m_nStartNs = 0;     // the quickest read at the start, and the middle of its stamps
    unsigned long long m_nStartStamp = 0;
    unsigned long long m_nReadTicks = 0;   // the anchor: the last quick read, and the middle of its stamps
    unsigned long long m_nReadStamp = 0;
    unsigned long long m_nStepStamps = 0;  // kClockStepUs in stamps; 0: read the counter every time
    unsigned long long m_nTicksPerStampQ32 = 0; // fractions of a microsecond per stamp, times 2^32
    unsigned long long m_nLastTicks = 0;   // the latest time given
};
