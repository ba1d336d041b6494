#include "config/defaults.h"

#include <string>

#include "config/config.h"

namespace {

// keep_dead replaced vorb_display_all, whose 0 and 1 meant the same. Any other old value had no
// meaning, so nothing is guessed and keep_dead stays as it is.
void MigrateKeepDead(const ConfigKey& entry) {
  if (ConfigGetInt(entry.key, -1) >= 0) return;
  const int32_t displayAll = ConfigGetInt("vorb_display_all", -1);
  if (displayAll < 0 || displayAll == 0) {
    ConfigSetInt(entry.key, entry.intDefault);
  } else if (displayAll == 1) {
    ConfigSetInt(entry.key, 1);
  }
}

// Older installations named the service under another key; keep their name.
void MigrateServiceName(const ConfigKey& entry) {
  if (!ConfigGetString(entry.key, "").empty()) return;
  const std::string older = ConfigGetString("sorvani_nt_service_name", "");
  ConfigSetString(entry.key, older.empty() ? std::string(entry.stringDefault) : older);
}

// The setting moved to a new key; the old one is dropped once carried over so that the file does
// not list two keys for one setting.
void MigrateBlockPrivateIp(const ConfigKey& entry) {
  if (ConfigGetInt(entry.key, -1) >= 0) return;
  const int32_t older = ConfigGetInt("vorb_block_private_ip", -1);
  if (older >= 0) {
    ConfigSetInt(entry.key, older);
    ConfigDelete("vorb_block_private_ip");
  } else {
    ConfigSetInt(entry.key, entry.intDefault);
  }
}

void Migrate(const ConfigKey& entry) {
  if (entry.key == "keep_dead") {
    MigrateKeepDead(entry);
  } else if (entry.key == "kesp_service_name") {
    MigrateServiceName(entry);
  } else if (entry.key == "kesp_block_private_ip") {
    MigrateBlockPrivateIp(entry);
  }
}

void FillIn(const ConfigKey& entry) {
  switch (entry.fill) {
    case ConfigFill::kUnlessNegative:
      if (ConfigGetInt(entry.key, -1) < 0) ConfigSetInt(entry.key, entry.intDefault);
      break;
    case ConfigFill::kUnlessPositive:
      if (ConfigGetInt(entry.key, 0) < 1) ConfigSetInt(entry.key, entry.intDefault);
      break;
    case ConfigFill::kUnlessEmpty:
      if (ConfigGetString(entry.key, "").empty()) {
        ConfigSetString(entry.key, std::string(entry.stringDefault));
      }
      break;
    case ConfigFill::kMigrated:
      Migrate(entry);
      break;
    case ConfigFill::kNever:
      break;
  }
}

}  // namespace

int32_t ConfigGetInt(ConfigIntKey key) {
  return ConfigGetInt(key.Entry().key, key.Entry().intFallback);
}

std::string ConfigGetString(ConfigStringKey key) {
  return ConfigGetString(key.Entry().key, key.Entry().stringFallback);
}

// The numbered vorb_tagN keys are read elsewhere but never filled in: they appear in the file
// only when an administrator adds them.
void ConfigSetDefaults() {
  for (const ConfigKey& entry : config_table::kConfigKeys) FillIn(entry);
}
