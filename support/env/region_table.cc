// The region table: every region of the platform with its data centres.
// Generated once; edit by hand when the platform adds a data centre.
#include "support/env/region_table.h"

namespace kitbase {
namespace env {
namespace v2 {

const std::vector<RegionEntry>& RegionTable() {
  static const auto* table = new std::vector<RegionEntry>{
      {"ar-north-1",
       {"arnort01", "arnort02", "arnort03", "arnort04", "arnort05", "arnort06", "arnort07", "arnort08", "arnort09",
        "arnort10", "arnort11", "arnort12", "arnort13", "arnort14", "arnort15", "arnort16", "arnort17", "arnort18",
        "arnort19", "arnort20", "arnort21", "arnort22", "arnort23", "arnort24", "arnort25", "arnort26", "arnort27",
        "arnort28", "arnort29", "arnort30", "arnort31", "arnort32", "arnort33", "arnort34", "arnort35", "arnort36",
        "arnort37", "arnort38", "arnort39", "arnort40", "arnort41", "arnort42", "arnort43", "arnort44", "arnort45",
        "arnort46", "arnort47", "arnort48", "arnort49", "arnort50", "arnort51", "arnort52", "arnort53", "arnort54",
        "arnort55", "arnort56", "arnort57", "arnort58", "arnort59", "arnort60", "arnort61", "arnort62", "arnort63",
        "arnort64", "arnort65", "arnort66", "arnort67"}},
      {"ar-south-1", {"kiln"}},
      {"ar-east-1", {"areast01", "areast02", "kilni18n"}},
      {"ar-west-1", {"arwest01", "arwest02", "arwest03"}},
      {"ar-central-1", {"arcent01", "arcent02", "arcent03"}},
      {"ar-northeast-1", {"arnort01", "arnort02", "arnort03"}},
      {"bo-north-1", {"bonort01", "bonort02", "bonort03"}},
      {"bo-south-1", {"bosout01", "bosout02", "bosout03"}},
      {"bo-east-1", {"boeast01", "boeast02", "boeast03"}},
      {"bo-west-1", {"bowest01", "bowest02", "bowest03"}},
      {"bo-central-1", {"bocent01", "bocent02", "bocent03"}},
      {"bo-northeast-1", {"bonort01", "bonort02", "bonort03"}},
      {"ca-north-1", {"canort01", "canort02", "canort03"}},
      {"ca-south-1", {"casout01", "casout02", "casout03"}},
      {"ca-east-1", {"caeast01", "caeast02", "caeast03"}},
      {"ca-west-1", {"cawest01", "cawest02", "cawest03"}},
      {"ca-central-1", {"cacent01", "cacent02", "cacent03"}},
      {"ca-northeast-1", {"canort01", "canort02", "canort03"}},
      {"de-north-1", {"denort01", "denort02", "denort03"}},
      {"de-south-1", {"desout01", "desout02", "desout03"}},
      {"de-east-1", {"deeast01", "deeast02", "deeast03"}},
      {"de-west-1", {"dewest01", "dewest02", "dewest03"}},
      {"de-central-1", {"decent01", "decent02", "decent03"}},
      {"de-northeast-1", {"denort01", "denort02", "denort03"}},
      {"eu-north-1", {"eunort01", "eunort02", "eunort03"}},
      {"eu-south-1", {"eusout01", "eusout02", "eusout03"}},
      {"eu-east-1", {"eueast01", "eueast02", "eueast03"}},
      {"eu-west-1", {"euwest01", "euwest02", "euwest03"}},
      {"eu-central-1", {"eucent01", "eucent02", "eucent03"}},
      {"eu-northeast-1", {"eunort01", "eunort02", "eunort03"}},
      {"fi-north-1", {"finort01", "finort02", "finort03"}},
      {"fi-south-1", {"fisout01", "fisout02", "fisout03"}},
      {"fi-east-1", {"fieast01", "fieast02", "fieast03"}},
      {"fi-west-1", {"fiwest01", "fiwest02", "fiwest03"}},
      {"fi-central-1", {"ficent01", "ficent02", "ficent03"}},
      {"fi-northeast-1", {"finort01", "finort02", "finort03"}},
      {"gr-north-1", {"grnort01", "grnort02", "grnort03"}},
      {"gr-south-1", {"grsout01", "grsout02", "grsout03"}},
      {"gr-east-1", {"greast01", "greast02", "greast03"}},
      {"gr-west-1", {"grwest01", "grwest02", "grwest03"}},
      {"gr-central-1", {"grcent01", "grcent02", "grcent03"}},
      {"gr-northeast-1", {"grnort01", "grnort02", "grnort03"}},
      {"hu-north-1", {"hunort01", "hunort02", "hunort03"}},
      {"hu-south-1", {"husout01", "husout02", "husout03"}},
      {"hu-east-1", {"hueast01", "hueast02"}},
      {"hu-west-1", {"huwest01", "huwest02"}},
      {"hu-central-1", {"hucent01", "hucent02"}},
      {"hu-northeast-1", {"hunort01", "hunort02"}},
      {"in-north-1", {"innort01", "innort02"}},
      {"in-south-1", {"insout01", "insout02"}},
      {"in-east-1", {"ineast01", "ineast02"}},
      {"in-west-1", {"inwest01", "inwest02"}},
      {"in-central-1", {"incent01", "incent02"}},
      {"in-northeast-1", {"innort01", "innort02"}},
  };
  return *table;
}

}  // namespace v2
}  // namespace env
}  // namespace kitbase
