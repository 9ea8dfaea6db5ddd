// The region table: every region of the platform with its data centres.
// Generated once; edit by hand when the platform adds a data centre.
#include "support/env/region_table.h"

namespace kitbase {
namespace env {
namespace v2 {

// The table is allocated on the first call, under the thread-safe initialisation of a
// function-local static, and is never deleted. References handed out therefore stay valid even
// while other statics are destroyed at exit, and every call returns the same vector.
const std::vector<RegionEntry>& RegionTable() {
  // The vector keeps regions in the order listed here, so a scan meets them in this order. Each
  // region's data centres go into a std::set, so they iterate in string order and a name repeated
  // in one region's list would become a single entry. For ar-north-1, string order runs "arno01"
  // to "arno67", the same as numeric order because the numbers are padded to two digits. To add a
  // data centre, put its name into its region's braces; a new region is a new {region, {data
  // centres}} element.
  static const auto* table = new std::vector<RegionEntry>{
      {"ar-north-1",
       {"arno01", "arno02", "arno03", "arno04", "arno05", "arno06", "arno07", "arno08", "arno09", "arno10",
        "arno11", "arno12", "arno13", "arno14", "arno15", "arno16", "arno17", "arno18", "arno19", "arno20",
        "arno21", "arno22", "arno23", "arno24", "arno25", "arno26", "arno27", "arno28", "arno29", "arno30",
        "arno31", "arno32", "arno33", "arno34", "arno35", "arno36", "arno37", "arno38", "arno39", "arno40",
        "arno41", "arno42", "arno43", "arno44", "arno45", "arno46", "arno47", "arno48", "arno49", "arno50",
        "arno51", "arno52", "arno53", "arno54", "arno55", "arno56", "arno57", "arno58", "arno59", "arno60",
        "arno61", "arno62", "arno63", "arno64", "arno65", "arno66", "arno67"}},
      {"ar-south-1", {"kiln"}},
      {"ar-east-1", {"area01", "area02", "kilni18n"}},
      {"ar-west-1", {"arwe01", "arwe02", "arwe03"}},
      {"ar-central-1", {"arcec01", "arcec02", "arcec03"}},
      {"ar-northeast-1", {"arnox01", "arnox02", "arnox03"}},
      {"bo-north-1", {"bono01", "bono02", "bono03"}},
      {"bo-south-1", {"boso01", "boso02", "boso03"}},
      {"bo-east-1", {"boea01", "boea02", "boea03"}},
      {"bo-west-1", {"bowe01", "bowe02", "bowe03"}},
      {"bo-central-1", {"bocec01", "bocec02", "bocec03"}},
      {"bo-northeast-1", {"bonox01", "bonox02", "bonox03"}},
      {"ca-north-1", {"cano01", "cano02", "cano03"}},
      {"ca-south-1", {"caso01", "caso02", "caso03"}},
      {"ca-east-1", {"caea01", "caea02", "caea03"}},
      {"ca-west-1", {"cawe01", "cawe02", "cawe03"}},
      {"ca-central-1", {"cacec01", "cacec02", "cacec03"}},
      {"ca-northeast-1", {"canox01", "canox02", "canox03"}},
      {"de-north-1", {"deno01", "deno02", "deno03"}},
      {"de-south-1", {"deso01", "deso02", "deso03"}},
      {"de-east-1", {"deea01", "deea02", "deea03"}},
      {"de-west-1", {"dewe01", "dewe02", "dewe03"}},
      {"de-central-1", {"decec01", "decec02", "decec03"}},
      {"de-northeast-1", {"denox01", "denox02", "denox03"}},
      {"eu-north-1", {"euno01", "euno02", "euno03"}},
      {"eu-south-1", {"euso01", "euso02", "euso03"}},
      {"eu-east-1", {"euea01", "euea02", "euea03"}},
      {"eu-west-1", {"euwe01", "euwe02", "euwe03"}},
      {"eu-central-1", {"eucec01", "eucec02", "eucec03"}},
      {"eu-northeast-1", {"eunox01", "eunox02", "eunox03"}},
      {"fi-north-1", {"fino01", "fino02", "fino03"}},
      {"fi-south-1", {"fiso01", "fiso02", "fiso03"}},
      {"fi-east-1", {"fiea01", "fiea02", "fiea03"}},
      {"fi-west-1", {"fiwe01", "fiwe02", "fiwe03"}},
      {"fi-central-1", {"ficec01", "ficec02", "ficec03"}},
      {"fi-northeast-1", {"finox01", "finox02", "finox03"}},
      {"gr-north-1", {"grno01", "grno02", "grno03"}},
      {"gr-south-1", {"grso01", "grso02", "grso03"}},
      {"gr-east-1", {"grea01", "grea02", "grea03"}},
      {"gr-west-1", {"grwe01", "grwe02", "grwe03"}},
      {"gr-central-1", {"grcec01", "grcec02", "grcec03"}},
      {"gr-northeast-1", {"grnox01", "grnox02", "grnox03"}},
      {"hu-north-1", {"huno01", "huno02", "huno03"}},
      {"hu-south-1", {"huso01", "huso02", "huso03"}},
      {"hu-east-1", {"huea01", "huea02"}},
      {"hu-west-1", {"huwe01", "huwe02"}},
      {"hu-central-1", {"hucec01", "hucec02"}},
      {"hu-northeast-1", {"hunox01", "hunox02"}},
      {"in-north-1", {"inno01", "inno02"}},
      {"in-south-1", {"inso01", "inso02"}},
      {"in-east-1", {"inea01", "inea02"}},
      {"in-west-1", {"inwe01", "inwe02"}},
      {"in-central-1", {"incec01", "incec02"}},
      {"in-northeast-1", {"innox01", "innox02"}},
  };
  // Callers get a const reference, so none of them can change the shared table.
  return *table;
}

}  // namespace v2
}  // namespace env
}  // namespace kitbase
