// The process-wide counts of the scheduler's shortcuts.
#include "runtime/shortcut_counts.h"

ShortcutCounts shortcut_counts;
