// The brand lockup drawn for the current theme's background.
import { brandImage, useTheme } from "../theme/theme";

export function Brand({ className }: { className?: string }) {
  const [theme] = useTheme();
  return <img className={className ?? "brand"} src={brandImage(theme)} alt="ombrix" data-testid="brand-image" />;
}
