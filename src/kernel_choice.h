// Which variant of the blocked kernel a search runs.
#ifndef VELTRIM_KERNEL_CHOICE_H
#define VELTRIM_KERNEL_CHOICE_H

#include "sqdiff_kernel.h"

// The widest this CPU runs, unless VELTRIM_KERNEL names another; an R error
// when it names one that is unknown or cannot run here.
SqDiffVariant chooseSqDiffVariant();

#endif
