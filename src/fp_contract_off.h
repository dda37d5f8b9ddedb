// No multiply may be fused into the add that follows it: ties are decided by
// exact equality of scores (see exact_float.h). Included before anything
// else, so that every function of the unit, inline ones from other headers
// too, is built with the same options (GCC inlines only across equal ones).
#ifndef VELTRIM_FP_CONTRACT_OFF_H
#define VELTRIM_FP_CONTRACT_OFF_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
