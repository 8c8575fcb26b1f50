export { SignIn, REDIRECT_URL, NO_CLIENT, type SignInSnapshot, type SignInListener } from "./signIn";
export { SignInProvider, useAuth, type AuthHook } from "./useAuth";
export { parseDeepLink, type DeepLink } from "./deepLinks";
export { passwordStrength, type Strength } from "./passwordStrength";
