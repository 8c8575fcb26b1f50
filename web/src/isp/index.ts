export {
  containsWord,
  countryPolicy,
  hasSelfCarePortal,
  ispLogoUrl,
  recognizeIsp,
  resolveQuotaPolicy,
  selfCarePortal,
  type QuotaPolicy,
} from "./recognize";
export { IspLogo, type IspLogoProps } from "./IspLogo";
