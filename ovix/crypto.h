#pragma once

#include "ovix/cipher.h"
#include "ovix/md.h"
#include "ovix/random.h"
