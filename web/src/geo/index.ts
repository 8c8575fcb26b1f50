export {
  clearBoundaryCaches,
  districtLabel,
  loadBoundaries,
  loadDistrictLabels,
  loadEgyptDistricts,
  loadWorldCountries,
  mediaUrl,
  type BoundaryFeature,
  type BoundaryProperties,
  type BoundarySet,
  type Level,
} from "./boundaries";
export { COUNTRIES, countryNameIn, findCountry, flagOf, type Country } from "./countries";
export {
  districtAt,
  distanceToFeature,
  featureCentroid,
  haversineMeters,
  pointInFeature,
  splitAtAntimeridian,
  type DistrictHit,
} from "./geometry";
export { isGeoPlaceholder, lookupGeo, type GeoResult } from "./lookupGeo";
export { loadMapLibraries, type MapLibraries } from "./mapLibraries";
