/*
 * quar host API: every service header at once.
 */
#ifndef QUAR_QUAR_H
#define QUAR_QUAR_H

#include "quar/api.h"
#include "quar/memory.h"
#include "quar/logger.h"
#include "quar/refobj.h"
#include "quar/category.h"
#include "quar/json.h"
#include "quar/strings.h"
#include "quar/uuid.h"
#include "quar/netsock.h"
#include "quar/iostream.h"
#include "quar/audit.h"
#include "quar/stringfields.h"
#include "quar/discovery.h"
#include "quar/cli.h"
#include "quar/module.h"
#include "quar/device.h"

#endif /* QUAR_QUAR_H */
