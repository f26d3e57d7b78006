// One layer image of a layered frame, as the presentation enhancements hand
// it to the presenters.
#pragma once

#include "enhance/video_enhance.h"
