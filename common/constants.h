// Text constants shared by the product's daemons.
#pragma once

#include <string>

namespace mirafs {
namespace common {

static const std::string kTransTypeVduse = "vduse";
static const std::string kTransTypeNativeFuse = "native_fuse";
static const std::string kTransTypeVhostUser = "vhost_user";

// Built-in base address of the cloud's instance-metadata service: the
// conventional link-local address most metadata services answer on, used when
// the cloud configuration file names none. No trailing slash: the paths below
// are appended as they stand.
static const std::string kEcsMetaAPIAddress = "http://169.254.169.254";
static const std::string kZencaStackCfgPath = "/etc/zencastack/zenca_cfg.json";
static const std::string kZencaStackMetadataAddrKey = "metadataAddr";
static const std::string kEcsTokenPath = "/latest/api/token";
static const std::string kEcsAssumeRolePath = "/zencastack/latest/iam/security_credentials/";
static const std::string kAccountIdKey = "/latest/owner_account_id";
static const std::string kInstanceIdKey = "/latest/instance_id";
static const std::string kRegionIdKey = "/latest/region_id";
static const std::string kNoData = "no_data";

static const std::string RequestStageNames[13] = {
    "StageInit",
    "StageSubmit",
    "StageCallback",
    "StageSubmit2",
    "StageCallback2",
    "StageQueuing",
    "StageReply",
    "StageSubmitGetAttr",
    "StageCallbackGetAttr",
    "StageSubmitDataCache",
    "StageCallbackDataCache",
    "StageSubmitOpenFileIdentity",
    "StageCallbackOpenFileIdentity",
};

}  // namespace common
}  // namespace mirafs
