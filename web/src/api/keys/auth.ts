// React Query keys of the sign-in area (api/auth.ts).
export const authKeys = {
  me: ["me"] as const,
  methods: ["auth-methods"] as const,
};
