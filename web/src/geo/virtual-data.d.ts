// Modules the build makes from data files (vite/dataModules.ts).
declare module "virtual:brolt/countries" {
  const rows: [numeric: string, alpha2: string, alpha3: string, name: string][];
  export default rows;
}

declare module "virtual:brolt/egypt-districts" {
  import type { Topology } from "topojson-specification";
  const topology: Topology | null;
  export default topology;
}

declare module "virtual:brolt/egypt-admin2" {
  import type { Topology } from "topojson-specification";
  const topology: Topology | null;
  export default topology;
}
