import { CircleCheck, CircleX, Info, LoaderCircle, TriangleAlert, type LucideIcon } from 'lucide-react';
import type { ButtonHTMLAttributes, ReactNode } from 'react';
import type { Tone } from '../card/panel';

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');
export { cx };

type Variant = 'primary' | 'secondary' | 'ghost';
type Size = 'sm' | 'md' | 'lg';

const variants: Record<Variant, string> = {
  primary: 'bg-primary text-primary-foreground hover:bg-primary-hover',
  secondary: 'bg-secondary text-foreground hover:bg-border',
  ghost: 'bg-transparent text-foreground hover:bg-secondary',
};
const sizes: Record<Size, string> = {
  sm: 'h-8 px-3 text-sm',
  md: 'h-10 px-4 text-sm',
  lg: 'h-11 px-5 text-base',
};

export function Button({
  variant = 'primary',
  size = 'md',
  className,
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant; size?: Size }) {
  return (
    <button
      type="button"
      className={cx(
        'inline-flex items-center justify-center gap-2 font-medium transition-colors',
        'disabled:cursor-not-allowed disabled:opacity-50',
        variants[variant],
        sizes[size],
        className,
      )}
      {...props}
    />
  );
}

export const toneText: Record<Tone, string> = {
  neutral: 'text-foreground',
  success: 'text-success',
  warning: 'text-warning',
  danger: 'text-destructive',
};
export const toneBox: Record<Tone, string> = {
  neutral: 'bg-muted text-foreground',
  success: 'bg-success-bg text-success',
  warning: 'bg-warning-bg text-warning',
  danger: 'bg-destructive-bg text-destructive',
};
const toneIcon: Record<Tone, LucideIcon> = {
  neutral: Info,
  success: CircleCheck,
  warning: TriangleAlert,
  danger: CircleX,
};

export function Badge({ tone, children, className }: { tone: Tone; children: ReactNode; className?: string }) {
  return (
    <span
      data-tone={tone}
      className={cx('inline-flex h-6 items-center gap-1.5 px-2 text-xs font-medium', toneBox[tone], className)}
    >
      <span aria-hidden="true" className="h-1.5 w-1.5 bg-current" />
      {children}
    </span>
  );
}

export function Notice({
  tone,
  title,
  children,
  actions,
  testId,
}: {
  tone: Tone;
  title?: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  testId?: string;
}) {
  const Icon = toneIcon[tone];
  return (
    <div
      data-tone={tone}
      data-testid={testId}
      role={tone === 'danger' ? 'alert' : 'status'}
      className={cx('grid grid-cols-[20px_1fr] gap-3 p-3 text-sm', toneBox[tone])}
    >
      <Icon aria-hidden="true" className="mt-0.5 h-5 w-5" />
      <div className="min-w-0 space-y-1">
        {title && <p className="font-heading font-semibold">{title}</p>}
        {children && <div>{children}</div>}
        {actions && <div className="flex flex-wrap gap-2 pt-2">{actions}</div>}
      </div>
    </div>
  );
}

export function Busy({ label, className }: { label: string; className?: string }) {
  return (
    <div role="status" className={cx('flex items-center gap-2 text-sm text-muted-foreground', className)}>
      <LoaderCircle aria-hidden="true" className="h-4 w-4 animate-spin" />
      <span>{label}</span>
    </div>
  );
}

export function Squares({ max, filled, tone }: { max: number; filled: number; tone: Tone }) {
  return (
    <span aria-hidden="true" data-testid="pin-squares" className="inline-flex gap-1">
      {Array.from({ length: max }, (_, i) => (
        <span
          key={i}
          data-filled={i < filled}
          className={cx('h-3 w-3 border', i < filled ? cx('border-current bg-current', toneText[tone]) : 'border-input')}
        />
      ))}
    </span>
  );
}
