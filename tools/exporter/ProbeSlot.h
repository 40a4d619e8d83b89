// A probe's place among the --probe.workers that may run at once, held for as long as
// the guard lives and given back on every way out of the probe, an exception included:
// a place kept by a probe that threw would be lost for good, and once every place is lost
// each probe is answered 503.
#pragma once

#include "tools/exporter/Prober.h"

class TProbeSlot {
public:
    // Takes a place unless pLimit probes are running already.
    TProbeSlot(TExporterMetrics& pMetrics, int pLimit)
        : FMetrics(pMetrics), FHeld(pMetrics.Enter(pLimit)) {}
    ~TProbeSlot() {
        if (FHeld)
            FMetrics.Leave();
    }
    TProbeSlot(const TProbeSlot&) = delete;
    TProbeSlot& operator=(const TProbeSlot&) = delete;

    // False: every place was taken, and this guard holds none (nor gives one back).
    bool Held() const { return FHeld; }

private:
    TExporterMetrics& FMetrics;
    const bool FHeld;
};
